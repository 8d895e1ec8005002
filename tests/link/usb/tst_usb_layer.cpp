// Pass-through layer: opening, identification text, command-block modes.

#include "kz_aes_cipher.h"
#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_storage_handle.h"
#include "kz_usb_scsi_windows.h"
#include "kz_util.h"
#include "usb_sim_fixture.h"

#include <QtTest>

namespace {

// Exposes the layer's mode settings and lets a test put a handle in place.
class TestLayer : public kz_usb_scsi_windows
{
public:
    // Sets the byte that plainModeBlock shows replacing byte 14 of each plain command block sent.
    void setOverride(quint8 value) { m_u8OverrideByte = value; }
    // Switches the layer to mode 1 and copies the 16-byte key; key must point to at least 16
    // bytes. crcEncodeMode shows how blocks are then encoded.
    void setCrcEncode(const quint8 key[16])
    {
        m_u8CrcEncodeMode = 1;
        memcpy(m_crcEncodeKey, key, 16);
    }
    // Gives a test access to the layer's cipher so that it can load a key.
    kz_aes_cipher *cipher() { return m_cipher; }
    // Puts the given handle in place of the current one, so the layer can be driven without
    // opening a device; the test never deletes the handle it passes.
    void adoptHandle(kz_storage_handle *handle) { m_handle.reset(handle); }
};

// A descriptor the simulated backend cannot produce (odd vendor offsets).
class DescriptorHandle : public kz_storage_handle
{
public:
    // Keeps a copy of the descriptor to hand back on each query.
    explicit DescriptorHandle(const Descriptor &d)
        : m_descriptor(d)
    {
    }
    // Always succeeds and hands back the stored descriptor, so the layer parses exactly the bytes
    // and offsets a test chose.
    int queryProperty(Descriptor &descriptor) override
    {
        descriptor = m_descriptor;
        return 0;
    }
    // Every command fails with 31, the value the simulated boot ROM returns in plainModeBlock when
    // it refuses a command.
    int passThrough(ScsiRequest &) override { return 31; }
    QString path() const override { return QStringLiteral("fake"); }

private:
    Descriptor m_descriptor;
};

// Opcode 0xFC with sub-command 0x0A and the rest zero. Tests copy it into a local block before
// sending, because the layer can write into the caller's block.
uchar deviceInfoCdb[16] = {0xFC, 0x0A};

} // namespace

class tst_usb_layer : public QObject
{
    Q_OBJECT
private slots:
    void identification_data();
    void identification();
    void notReadyRetries();
    void vendorOffsetStaysInBuffer_data();
    void vendorOffsetStaysInBuffer();
    void openAndClose();
    void notOpen();
    void plainModeBlock();
    void crcEncodeMode();
    void cipherModeRefusesBadBlock();
};

void tst_usb_layer::identification_data()
{
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("product");
    QTest::addColumn<int>("bus");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("name");
    // Each row gives vendor and product text, bus type, expected result and name. The name is the
    // vendor and product joined with all spaces removed, so "ab " and "x y  z" give "abxyz".
    QTest::newRow("boot rom") << QByteArray("zy66") << QByteArray("uboot1.00") << 7
                              << int(kz_result::Success) << "zy66uboot1.00";
    QTest::newRow("padded vendor, inner spaces")
        << QByteArray("ab ") << QByteArray("x y  z") << 7 << int(kz_result::Success) << "abxyz";
    // A vendor of eight characters is taken whole.
    QTest::newRow("eight-character vendor") << QByteArray("ABCDEFGH") << QByteArray("loader1.00")
                                            << 7 << int(kz_result::Success) << "ABCDEFGHloader1.00";
    // Text made only of spaces leaves nothing behind and counts as no internal name.
    QTest::newRow("all spaces") << QByteArray("   ") << QByteArray("    ") << 7
                                << int(kz_result::NoInternalName) << "";
    // Among these rows only bus type 7 is accepted; bus type 1 gives NotUsb.
    QTest::newRow("not USB") << QByteArray("ko48") << QByteArray("uboot1.00") << 1
                             << int(kz_result::NotUsb) << "";
}

void tst_usb_layer::identification()
{
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, product);
    QFETCH(int, bus);
    QFETCH(int, result);
    QFETCH(QString, name);
    kz_sim_usb_chip::Options o;
    o.vendorText = vendor;
    o.productText = product;
    o.busType = uint8_t(bus);
    UsbSim sim(o);
    QVERIFY(sim.started());
    kz_usb_scsi_windows layer;
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\E:")), int(kz_result::Success));
    // Seeded with a known value so a failing query can be seen to leave the caller's string as it
    // was.
    QString text = QStringLiteral("unchanged");
    QCOMPARE(layer.queryInternalName(text, true), result);
    QCOMPARE(text, result == 0 ? name : QStringLiteral("unchanged"));
}

void tst_usb_layer::notReadyRetries()
{
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_windows layer;
    // The pause between not-ready retries is cut to 1 ms to keep the test fast.
    layer.setNotReadyWaitMs(1);
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\E:")), int(kz_result::Success));
    QString name;
    // The chip answers not ready to the next 20 identifies; the layer stops with NotReady after 20
    // attempts.
    sim.chip->setNotReady(20);
    QCOMPARE(layer.queryInternalName(name, true), int(kz_result::NotReady));
    QCOMPARE(sim.chip->counters().identifies, uint64_t(20));
    // On failure the name stays empty.
    QVERIFY(name.isEmpty());

    sim.chip->resetCounters();
    // 19 not-ready answers let the 20th attempt succeed, so 20 identifies reach the chip in both
    // cases, which pins the attempt limit at 20.
    sim.chip->setNotReady(19);
    QCOMPARE(layer.queryInternalName(name, true), int(kz_result::Success));
    QCOMPARE(sim.chip->counters().identifies, uint64_t(20));
    QCOMPARE(name, QStringLiteral("ko48uboot1.00"));
}

void tst_usb_layer::vendorOffsetStaysInBuffer_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<uint>("offset");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("name");
    // 40 bytes with the vendor text at 20 and the product text at 29. Only the vendor offset is
    // passed, yet the product text still ends up in the name.
    QByteArray withText(40, '\0');
    withText.replace(20, 4, "ko48");
    withText.replace(29, 9, "uboot1.00");
    QTest::newRow("regular") << withText << 20u << int(kz_result::Success) << "ko48uboot1.00";
    // An offset of 0 is taken as no vendor text.
    QTest::newRow("offset 0") << withText << 0u << int(kz_result::NoInternalName) << "";
    // An offset beyond the 40 bytes gives no name instead of reading outside the buffer.
    QTest::newRow("offset past end") << withText << 300u << int(kz_result::NoInternalName) << "";
    // Vendor text that runs to the buffer's last byte with no zero after it is still read, up to
    // the end of the buffer.
    QByteArray unterminated(20, '\0');
    unterminated.replace(12, 8, "abcdefgh");
    QTest::newRow("text runs to the end")
        << unterminated << 12u << int(kz_result::Success) << "abcdefgh";
}

void tst_usb_layer::vendorOffsetStaysInBuffer()
{
    QFETCH(QByteArray, data);
    QFETCH(uint, offset);
    QFETCH(int, result);
    QFETCH(QString, name);
    kz_storage_handle::Descriptor d;
    d.busType = kz_storage_handle::BusTypeUsb;
    d.vendorIdOffset = offset;
    d.data = data;
    TestLayer layer;
    layer.adoptHandle(new DescriptorHandle(d));
    QString text;
    QCOMPARE(layer.queryInternalName(text, true), result);
    QCOMPARE(text, name);
}

void tst_usb_layer::openAndClose()
{
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_windows layer;
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\E:")), int(kz_result::Success));
    QCOMPARE(layer.getOpenDeviceName(), sim.volume('E'));
    QString name;
    // The first query asks the chip. With false as the second argument, a repeat returns the
    // stored name without a new identify.
    QCOMPARE(layer.queryInternalName(name, false), int(kz_result::Success));
    QCOMPARE(sim.chip->counters().identifies, uint64_t(1));
    QCOMPARE(layer.queryInternalName(name, false), int(kz_result::Success)); // cached
    QCOMPARE(sim.chip->counters().identifies, uint64_t(1));

    // A drive's device name gets its letter in front.
    const QString device = sim.dir() + QStringLiteral("/usb/E");
    QCOMPARE(layer.open(device), int(kz_result::Success));
    QCOMPARE(layer.getOpenDeviceName(), QStringLiteral("E:") + device);
    QCOMPARE(layer.queryInternalName(name, false),
             int(kz_result::Success)); // new handle: asked again
    QCOMPARE(sim.chip->counters().identifies, uint64_t(2));

    // A failed open keeps the old handle and takes the new path as its name.
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\F:")), 2);
    // The failing open's result, 2, also becomes the last result, while the old handle stays
    // usable, as the next query shows.
    QCOMPARE(layer.lastResult(), 2);
    QVERIFY(layer.isOpen());
    QCOMPARE(layer.getOpenDeviceName(), sim.volume('F'));
    QCOMPARE(layer.queryInternalName(name, true), int(kz_result::Success));

    // The second close finds no handle and reports NotOpen.
    QCOMPARE(layer.close(), int(kz_result::Success));
    QVERIFY(!layer.isOpen());
    QCOMPARE(layer.close(), int(kz_result::NotOpen));
}

void tst_usb_layer::notOpen()
{
    kz_usb_scsi_windows layer;
    uchar cdb[16] = {0xFC, 0x0A};
    uchar reply[16];
    QString name;
    // Without a handle, both a raw command and an identify stop with NotOpen.
    QCOMPARE(layer.ioctl(cdb, 16, reply, 16, 0), int(kz_result::NotOpen));
    QCOMPARE(layer.getErrorMessage(), QStringLiteral("ERROR: Device is not opened"));
    QCOMPARE(layer.queryInternalName(name, true), int(kz_result::NotOpen));
    QCOMPARE(layer.lastResult(), int(kz_result::NotOpen));
    QCOMPARE(layer.getErrorCode(), int(kz_result::Success)); // the layer writes only the message
}

void tst_usb_layer::plainModeBlock()
{
    UsbSim sim;
    QVERIFY(sim.started());
    TestLayer layer;
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\E:")), int(kz_result::Success));
    uchar reply[16];

    // Last byte 0: a random byte, written into the caller's block and sent.
    kz_util::srand(7);
    uchar cdb[16];
    memcpy(cdb, deviceInfoCdb, 16);
    QCOMPARE(layer.ioctl(cdb, 16, reply, 16, 0), 31); // the boot ROM refuses FC.0A
    // Reseeding with 7 draws the same value again. cdb[15] must hold the low 8 bits of that first
    // draw.
    kz_util::srand(7);
    QCOMPARE(int(cdb[15]), kz_util::rand() & 0xFF);
    // Without an override, byte 14 is left at 0.
    QCOMPARE(int(cdb[14]), 0);
    // The chip saw the same byte, so the layer changed the caller's block itself before sending
    // it.
    QCOMPARE(sim.chip->log().back().cdb[15], cdb[15]);

    // A non-zero last byte goes unchanged; the override byte replaces byte 14.
    memcpy(cdb, deviceInfoCdb, 16);
    cdb[15] = 0x42;
    // The override byte stays set on this layer and applies to the blocks sent after it.
    layer.setOverride(0x33);
    layer.ioctl(cdb, 16, reply, 16, 0);
    QCOMPARE(int(cdb[15]), 0x42);
    QCOMPARE(int(cdb[14]), 0x33);
    QCOMPARE(int(sim.chip->log().back().cdb[14]), 0x33);
    QCOMPARE(int(sim.chip->log().back().cdb[15]), 0x42);
}

void tst_usb_layer::crcEncodeMode()
{
    UsbSim sim;
    QVERIFY(sim.started());
    TestLayer layer;
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\E:")), int(kz_result::Success));
    quint8 key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = quint8(0x10 + i);
    layer.setCrcEncode(key);
    uchar reply[16];
    // A read command with bytes 12 to 15 at zero, for the layer to fill with CRCs.
    uchar cdb[16] = {0xFD, 0x05, 0x00, 0x01, 0x02, 0x03, 0x00, 0x10, 0, 0, 0, 0x99};
    const QByteArray original(reinterpret_cast<const char *>(cdb), 16);
    layer.read(cdb, 16, reply, 16, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(cdb), 16), original); // on a copy

    // The expected block is built from the unchanged original. The CRC-16 of bytes 0 to 11 goes
    // high byte first into bytes 12 and 13. Bytes 2 to 13 are then XORed with key bytes 0 to 11. A
    // second CRC-16 over bytes 0 to 13 of that result goes high byte first into bytes 14 and 15.
    uchar expect[16];
    memcpy(expect, cdb, 16);
    const quint16 crc1 = kz_util::crc16(expect, 12);
    expect[12] = uchar(crc1 >> 8);
    expect[13] = uchar(crc1);
    for (int i = 2; i < 14; ++i)
        expect[i] ^= key[i - 2];
    const quint16 crc2 = kz_util::crc16(expect, 14);
    expect[14] = uchar(crc2 >> 8);
    expect[15] = uchar(crc2);
    const auto sent = sim.chip->log().back().cdb;
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(sent.data()), 16),
             QByteArray(reinterpret_cast<const char *>(expect), 16));

    // Bytes 12..15 must be free for the CRCs of a read (11..15 for a write).
    const size_t before = sim.chip->log().size();
    cdb[12] = 1;
    // With byte 12 set the read is invalid. After byte 12 is cleared, the write still fails,
    // because a write also needs byte 11 free and cdb[11] is 0x99.
    QCOMPARE(layer.read(cdb, 16, reply, 16, 0), int(kz_result::InvalidCommand));
    QCOMPARE(layer.getErrorMessage(), QStringLiteral("ERROR: Invalid command"));
    cdb[12] = 0;
    QCOMPARE(layer.write(cdb, 16, reply, 16, 0), int(kz_result::InvalidCommand));
    // Neither refused command reached the chip.
    QCOMPARE(sim.chip->log().size(), before);
}

void tst_usb_layer::cipherModeRefusesBadBlock()
{
    UsbSim sim;
    QVERIFY(sim.started());
    TestLayer layer;
    QCOMPARE(layer.open(QStringLiteral("\\\\?\\E:")), int(kz_result::Success));
    const uint8_t aesKey[16] = {1, 2, 3};
    // With a key loaded, the layer seals the command blocks it sends, as the rest of this test
    // shows.
    layer.cipher()->setKeyForTest(aesKey, 0x1234);
    uchar reply[16];
    uchar cdb[16];
    memcpy(cdb, deviceInfoCdb, 16);
    // A non-zero last byte is refused in this mode, and nothing reaches the chip.
    cdb[15] = 5;
    QCOMPARE(layer.ioctl(cdb, 16, reply, 16, 0), int(kz_result::InvalidCommand));
    QCOMPARE(layer.lastResult(), int(kz_result::InvalidCommand));
    QVERIFY(sim.chip->log().empty());

    // A sealed block leaves the caller's block as it was; its opcode stays plain.
    memcpy(cdb, deviceInfoCdb, 16);
    layer.ioctl(cdb, 16, reply, 16, 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(cdb), 16),
             QByteArray(reinterpret_cast<const char *>(deviceInfoCdb), 16));
    auto sealed = sim.chip->log().back().cdb;
    QCOMPARE(int(sealed[0]), 0xFC);
    // Receiver's view: descramble bytes 1..14 under the key of byte 15.
    kz_crypto::nw26_crc_encode(kz_aes_cipher::commandKey(sealed[15]), sealed.data() + 1, 14, 0);
    QCOMPARE(int(sealed[1]), 0x0A);
    // Byte 15 is the CRC-8 of the plain bytes 0 to 14, so the same byte that picks the key also
    // checks the block.
    QCOMPARE(kz_util::crc8(sealed.data(), 15, 0), sealed[15]);
}

QTEST_GUILESS_MAIN(tst_usb_layer)
#include "tst_usb_layer.moc"
