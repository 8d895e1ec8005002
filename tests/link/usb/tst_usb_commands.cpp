// Vendor command set: retries and codes, device information, erase, CRC,
// chip key, flash reads and reset, against the simulated chip.

#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_usb_scsi_common.h"
#include "kz_usb_scsi_tq98.h"
#include "kz_util.h"
#include "usb_sim_fixture.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Opens drive E and reads the device information.
bool connectChip(kz_usb_scsi_common &c, bool deviceInfo = true)
{
    // Each step stops at its first nonzero result. With deviceInfo false, getOnlineDevice is never
    // sent, so the command set starts without the chunk size and read buffer that device
    // information brings; eraseCheckQueries and readFlashRanges rely on that.
    if (c.open('E') != 0)
        return false;
    QString name;
    if (c.queryInternalName(name, true) != 0)
        return false;
    return !deviceInfo || c.getOnlineDevice(nullptr, nullptr, nullptr) == 0;
}

// A command set on a handle of the test's.
class HandleCommands : public kz_usb_scsi_common
{
public:
    // m_handle takes the pointer through reset, so a test can run commands over a scripted handle
    // without opening any drive; the handle is passed in freshly made with new.
    void adoptHandle(kz_storage_handle *handle) { m_handle.reset(handle); }
};

// Answers reply-type commands from a script of SCSI outcomes: 'U' CHECK
// CONDITION with UNIT ATTENTION, 'I' CHECK CONDITION with ILLEGAL REQUEST
// (both leave the reply untouched), 'G' a good echo with status byte 0.
class ScriptedHandle : public kz_storage_handle
{
public:
    // sent points at a counter the test owns and is raised once per passThrough, so the test can
    // read the number of sends after the command returns.
    explicit ScriptedHandle(const QByteArray &script, int *sent)
        : m_script(script)
        , m_sent(sent)
    {
    }
    // Every property query fails with 31 and leaves the descriptor as it was.
    int queryProperty(Descriptor &) override { return 31; }
    int passThrough(ScsiRequest &r) override
    {
        // The index is clamped to the last step, so a run past the script's end repeats its last
        // outcome; with "UG" a third send would again be answered as 'G'. The script must not be
        // empty.
        const char step = m_script.at(qMin(*m_sent, m_script.size() - 1));
        ++*m_sent;
        if (step == 'G') {
            // A good answer echoes the first two CDB bytes with status byte 0, which the command
            // set compares with what it sent; 'U' and 'I' steps skip this, so their reply holds no
            // echo.
            r.buffer[0] = r.cdb[0];
            r.buffer[1] = r.cdb[1];
            r.buffer[2] = 0;
            return 0;
        }
        r.scsiStatus = StatusCheckCondition;
        // 'U' gives UNIT ATTENTION with asc 0x29; any other non-'G' step gives sense key 0x05 with
        // asc 0x20.
        r.senseKey = step == 'U' ? SenseUnitAttention : 0x05;
        r.asc = step == 'U' ? 0x29 : 0x20;
        return 0; // carried out: the status is the device's
    }
    QString path() const override { return QStringLiteral("scripted"); }

private:
    QByteArray m_script;
    int *m_sent;
};

} // namespace

// Each slot builds its own simulator or handle and its own command set, so nothing carries between
// slots; each _data slot feeds the slot of the same name.
class tst_usb_commands : public QObject
{
    Q_OBJECT
private slots:
    void unitAttentionIsSentOnceMore_data();
    void unitAttentionIsSentOnceMore();
    void sendCounts_data();
    void sendCounts();
    void deviceInformation_data();
    void deviceInformation();
    void chunkSize();
    void eraseStaysDirty();
    void eraseCheckQueries();
    void eraseFlashUnits_data();
    void eraseFlashUnits();
    void chipKey();
    void keyWriteRefused();
    void readFlashRanges();
    void readChunkHalvingEnds();
    void crcFromReadBack();
    void readBackThatDeliversNothing();
    void resetAndReattach();
    void invalidLetter();
};

void tst_usb_commands::sendCounts_data()
{
    QTest::addColumn<int>("command"); // 0 readChipKey, 1 getOnlineDevice, 2 chipReset
    QTest::addColumn<int>("fault"); // 0 failure, 1 time-out, 2 wrong echo
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("sends");
    // Failures are sent 20 times for every command, as is a timed-out key read; a timed-out device
    // query or reset ends after one send, and a wrong echo is never sent again.
    QTest::newRow("key: failure") << 0 << 0 << 31 << 20;
    QTest::newRow("key: time-out") << 0 << 1 << int(kz_result::Timeout) << 20;
    QTest::newRow("key: wrong echo") << 0 << 2 << int(kz_result::WrongEcho) << 1;
    QTest::newRow("info: failure") << 1 << 0 << 31 << 20;
    QTest::newRow("info: time-out") << 1 << 1 << int(kz_result::Timeout) << 1;
    QTest::newRow("info: wrong echo") << 1 << 2 << int(kz_result::WrongEcho) << 1;
    QTest::newRow("reset: failure") << 2 << 0 << 31 << 20;
    QTest::newRow("reset: time-out") << 2 << 1 << int(kz_result::Timeout) << 1;
}

void tst_usb_commands::sendCounts()
{
    QFETCH(int, command);
    QFETCH(int, fault);
    QFETCH(int, result);
    QFETCH(int, sends);
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    // All three are vendor command 0xFC, told apart by this sub-code: 0x09 key read, 0x0A device
    // information, 0x0C reset.
    const uint8_t sub = command == 0 ? 0x09 : command == 1 ? 0x0A : 0x0C;
    // A count of 100 outlasts the 20 sends, so every try meets the fault.
    if (fault == 0)
        sim.chip->failCommand(0xFC, sub, 100);
    else if (fault == 1)
        sim.chip->timeOutCommand(0xFC, sub, 100);
    else
        sim.chip->wrongEcho(0xFC, sub, 100);
    // connectChip already sent 0x0A once; clearing the log here keeps that send out of the count
    // for the info rows.
    sim.chip->clearLog();
    const int rc = command == 0 ? c.readChipKey(nullptr, nullptr, nullptr)
        : command == 1          ? c.getOnlineDevice(nullptr, nullptr, nullptr)
                                : c.chipReset(0);
    QCOMPARE(rc, result);
    QCOMPARE(c.getErrorCode(), result);
    QCOMPARE(int(sim.transfers(0xFC, sub).size()), sends);
    if (command == 0 && fault == 0)
        QCOMPARE(c.getErrorMessage(),
                 QStringLiteral("ERROR: Failed to read chip key, error code=31"));
    // 252 is 0xFC and 10 is the sub-code 0x0A, so the message sets each echoed byte beside its
    // expected value; the first pair matches, the second, 245, does not.
    if (command == 1 && fault == 2)
        QCOMPARE(c.getErrorMessage(),
                 QStringLiteral("ERROR: Failed to query device information, wrong device ack "
                                "data[252!=252,245!=10]"));
}

void tst_usb_commands::deviceInformation_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("id");
    QTest::addColumn<uint>("unitSize");
    QTest::addColumn<int>("result");
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("size");
    QTest::addColumn<uint>("block");
    // The size is 2 raised to the id's low byte: 0x14 is 20, so 2^20 = 0x100000. The rows below
    // accept 0x10 (0x10000) up to 0x1F (0x80000000) and reject 0x0F, 0x20, 0xC8, storage code 0
    // and id 0.
    QTest::newRow("NOR 1 MiB") << 0x01 << 0x00C84014u << 0u << int(kz_result::Success) << 1u
                               << 0x100000u << 65536u;
    QTest::newRow("id low byte 0x10")
        << 0x03 << 0x10u << 0u << int(kz_result::Success) << 3u << 0x10000u << 65536u;
    QTest::newRow("id low byte 0x1F")
        << 0x01 << 0x1Fu << 0u << int(kz_result::Success) << 1u << 0x80000000u << 65536u;
    QTest::newRow("id low byte 0x0F")
        << 0x01 << 0x0Fu << 0u << int(kz_result::NoDevice) << 0u << 0u << 0u;
    QTest::newRow("2^32 does not fit")
        << 0x01 << 0x20u << 0u << int(kz_result::NoDevice) << 0u << 0u << 0u;
    QTest::newRow("2^200") << 0x01 << 0xC8u << 0u << int(kz_result::NoDevice) << 0u << 0u << 0u;
    QTest::newRow("no storage") << 0x00 << 0x14u << 0u << int(kz_result::NoDevice) << 0u << 0u
                                << 0u;
    QTest::newRow("id 0") << 0x01 << 0u << 0u << int(kz_result::NoDevice) << 0u << 0u << 0u;
    // Storage code 0x11 gives type 2 and a reported size of 0 with the 512-byte unit size, while
    // the block size stays 65536.
    QTest::newRow("code 0x11: units")
        << 0x11 << 2048u << 512u << int(kz_result::Success) << 2u << 0u << 65536u;
    QTest::newRow("code 0x16") << 0x16 << 0x15u << 0u << int(kz_result::Success) << 3u << 0x200000u
                               << 65536u;
    // Storage code 0x17 is the one row with 128 KiB blocks; eraseFlashUnits uses it for its 128
    // KiB rows.
    QTest::newRow("code 0x17: 128 KiB blocks")
        << 0x17 << 0x14u << 0u << int(kz_result::Success) << 4u << 0x100000u << 131072u;
    // For type 5 the id itself is the size, so 123456 need not be a power of two.
    QTest::newRow("type 5: size is the id")
        << 0x05 << 123456u << 0u << int(kz_result::Success) << 5u << 123456u << 65536u;
}

void tst_usb_commands::deviceInformation()
{
    QFETCH(int, code);
    QFETCH(uint, id);
    QFETCH(uint, unitSize);
    QFETCH(int, result);
    QFETCH(uint, type);
    QFETCH(uint, size);
    QFETCH(uint, block);
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
    o.storageDeviceCode = uint8_t(code);
    o.flashId = id;
    o.unitSize = unitSize;
    // The simulated flash is fixed at 64 KiB in every row, so the reported size comes from code
    // and id alone.
    o.flashSize = 0x10000;
    UsbSim sim(o);
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    // Device information is left unread here so that the query below is the first one and its
    // result is the row's.
    QVERIFY(connectChip(c, false));
    // 0xDEAD marks each output as untouched; a failed query must leave the size unwritten.
    uint gotType = 0xDEAD, gotId = 0xDEAD, gotSize = 0xDEAD;
    QCOMPARE(c.getOnlineDevice(&gotType, &gotId, &gotSize), result);
    if (result != 0) {
        QCOMPARE(gotSize, 0xDEADu);
        QVERIFY(c.getErrorMessage().startsWith(QLatin1String("ERROR: ")));
        return;
    }
    QCOMPARE(gotType, type);
    QCOMPARE(gotId, id);
    QCOMPARE(gotSize, size);
    QCOMPARE(c.blockSize(), block);
    QCOMPARE(c.crcChunkSize(), 8192u); // asked again at once
}

void tst_usb_commands::chunkSize()
{
    {
        UsbSim sim(UsbSim::loaderOptions());
        QVERIFY(sim.started());
        // With the chunk-size query (sub 0x14) failing every time, the chunk size falls back to
        // 512, and the maximum page size reports the same 512.
        sim.chip->failCommand(0xFC, 0x14, 100);
        kz_usb_scsi_common c;
        QVERIFY(connectChip(c));
        QCOMPARE(c.crcChunkSize(), 512u);
        uint size = 0;
        QCOMPARE(c.getFlashMaxPageSize(&size), int(kz_result::Success));
        QCOMPARE(size, 512u);
    }
    {
        // docs/safeguards.md#link-usb-crc-chunk-0: a reported 0 reads in parts of 512.
        kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
        o.crcChunkSize = 0;
        UsbSim sim(o);
        QVERIFY(sim.started());
        kz_usb_scsi_common c;
        QVERIFY(connectChip(c));
        QCOMPARE(c.crcChunkSize(), 0u);
        sim.chip->setFlash(0x2000, patternData(0x1000));
        QByteArray data;
        QCOMPARE(c.readFlash(data, 0x2000, 0x1000), int(kz_result::Success));
        QCOMPARE(data, patternData(0x1000));
        const auto reads = sim.transfers(0xFD, 0x05);
        // 0x1000 bytes in parts of 512 gives 4096 / 512 = 8 reads.
        QCOMPARE(reads.size(), size_t(8));
        for (const auto &e : reads)
            QCOMPARE(e.length, 512u);
    }
    {
        kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
        // Storage code 0x06 takes the chunk size from the flash id, 0x40000, without sending the
        // 0x14 query at all.
        o.storageDeviceCode = 0x06;
        o.flashId = 0x40000;
        UsbSim sim(o);
        QVERIFY(sim.started());
        kz_usb_scsi_common c;
        QVERIFY(connectChip(c));
        QCOMPARE(c.crcChunkSize(), 0x40000u);
        QCOMPARE(sim.chip->counters().commandCount(0xFC, 0x14), uint64_t(0));
        // A flash-sized chunk is queried in parts of 64 KiB at most.
        sim.chip->setFlash(0x20000, patternData(0x10000));
        QByteArray data;
        // The read goes out in transfers of 0x10000 bytes, not the 0x40000 chunk size.
        QCOMPARE(c.readFlash(data, 0x20000, 0x10000), int(kz_result::Success));
        QCOMPARE(data, patternData(0x10000));
        for (const auto &e : sim.transfers(0xFD, 0x05))
            QCOMPARE(e.length, 0x10000u);
    }
}

void tst_usb_commands::eraseStaysDirty()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    sim.chip->setFlash(0x2000, patternData(0x2000));
    // Erasing 0x2000 passes its check after one erase; the sector at 0x3000 keeps its data, so its
    // erase is repeated 20 times before CheckFailed.
    sim.chip->keepSectorDirty(0x3000);
    QCOMPARE(c.eraseSector(0x2000, true), int(kz_result::Success));
    QCOMPARE(sim.chip->counters().erasesOf(0x2000), 1u);
    QCOMPARE(c.eraseSector(0x3000, true), int(kz_result::CheckFailed));
    QCOMPARE(c.getErrorMessage(), QStringLiteral("ERROR: Wrong CRC after sector erasing"));
    QCOMPARE(sim.chip->counters().erasesOf(0x3000), 20u);
}

void tst_usb_commands::eraseCheckQueries()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c, false)); // chunk size still unknown
    // Without device information the whole 65536-byte block is checked by a single 0xFC 0x13
    // query, its two length bytes in CDB bytes 6 and 7.
    QCOMPARE(c.eraseBlock(0x10000, false), int(kz_result::Success));
    auto queries = sim.transfers(0xFC, 0x13);
    QCOMPARE(int(queries.size()), 1);
    QCOMPARE(int(queries[0].cdb[6]), 0); // 65536: length field 0
    QCOMPARE(int(queries[0].cdb[7]), 0);

    // Device information sets the chunk size to 8192, so the same block now takes 65536 / 8192 = 8
    // queries.
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    sim.chip->clearLog();
    QCOMPARE(c.eraseBlock(0x10000, false), int(kz_result::Success));
    QCOMPARE(int(sim.transfers(0xFC, 0x13).size()), 8); // 8 KiB chunks
}

void tst_usb_commands::eraseFlashUnits_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("length");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("sub");
    QTest::addColumn<int>("units");
    // In these rows 0x20000 at 0 is two 64 KiB blocks (sub 0x00), 0x2000 at 0x1000 two 4 KiB
    // sectors (0x01), 0x1100 at 0x1000 is 0x1100 / 0x100 = 17 pages (0x42), and 0x180 is no whole
    // page, so it is refused with no erase sent.
    QTest::newRow("blocks") << 1 << 0u << 0x20000u << int(kz_result::Success) << 0x00 << 2;
    QTest::newRow("sectors") << 1 << 0x1000u << 0x2000u << int(kz_result::Success) << 0x01 << 2;
    QTest::newRow("pages") << 1 << 0x1000u << 0x1100u << int(kz_result::Success) << 0x42 << 17;
    QTest::newRow("no unit") << 1 << 0x1000u << 0x180u << int(kz_result::InvalidArgument) << 0x42
                             << 0;
    // With 128 KiB blocks, 0x10000 is off a block boundary, so 0x20000 bytes go as 0x20000 /
    // 0x1000 = 32 sectors; at 0x20000 they are one block.
    QTest::newRow("128 KiB block size: 64 KiB address")
        << 0x17 << 0x10000u << 0x20000u << int(kz_result::Success) << 0x01 << 32;
    QTest::newRow("128 KiB block size: aligned")
        << 0x17 << 0x20000u << 0x20000u << int(kz_result::Success) << 0x00 << 1;
}

void tst_usb_commands::eraseFlashUnits()
{
    QFETCH(int, code);
    QFETCH(uint, address);
    QFETCH(uint, length);
    QFETCH(int, result);
    QFETCH(int, sub);
    QFETCH(int, units);
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
    o.storageDeviceCode = uint8_t(code);
    UsbSim sim(o);
    QVERIFY(sim.started());
    // Zero-filled flash makes the 0xFF of erased bytes visible and lets the byte just past the
    // range show that the erase stopped there.
    sim.chip->fillFlash(0x00);
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    QSignalSpy messages(&c, &kz_usb_scsi_common::sendOutputMessage);
    sim.chip->clearLog();
    QCOMPARE(c.eraseFlash(address, length, false, true), result);
    const auto erases = sim.transfers(0xFB, uint8_t(sub));
    QCOMPARE(int(erases.size()), units);
    if (units) {
        QCOMPARE(UsbSim::address(erases.front()), address);
        const QByteArray flash = sim.chip->flash();
        QCOMPARE(flash.mid(int(address), int(length)), QByteArray(int(length), char(0xFF)));
        QCOMPARE(flash.at(int(address + length)), '\0');
        QCOMPARE(messages.count(), 1 + 2 * units); // header, then index and "." per unit
        // The index counts 64 KiB blocks, 4 KiB sectors or 256-byte pages.
        const uint indexUnit = sub == 0x00 ? 65536 : sub == 0x01 ? 4096 : 256;
        // The first index is the start address in units: for the pages row 0x1000 / 256 = 16, for
        // the 32-sector row 0x10000 / 4096 = 16.
        QCOMPARE(messages.at(1).at(0).toString(), QString::number(address / indexUnit));
        if (units > 1)
            QCOMPARE(messages.at(3).at(0).toString(),
                     QString::number(UsbSim::address(erases.at(1)) / indexUnit));
    }
}

void tst_usb_commands::chipKey()
{
    // readChipKey returns the chip's key and both key words; a key write then updates both the
    // chip and the command set's cached copy.
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions("zy66");
    o.chipKey = 0xBEEF;
    o.keyWord2 = 0x0102;
    o.keyWord3 = 0xF00D;
    UsbSim sim(o);
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    ushort key = 0, w2 = 0, w3 = 0;
    QCOMPARE(c.readChipKey(&key, &w2, &w3), int(kz_result::Success));
    QCOMPARE(key, ushort(0xBEEF));
    QCOMPARE(w2, ushort(0x0102));
    QCOMPARE(w3, ushort(0xF00D));
    QCOMPARE(c.writeChipKey(0x4321), int(kz_result::Success));
    QCOMPARE(sim.chip->chipKey(), ushort(0x4321));
    QCOMPARE(c.cachedChipKey(), ushort(0x4321));

    // A command set that was never opened refuses the read with DeviceNotOpen.
    kz_usb_scsi_common closed;
    QCOMPARE(closed.readChipKey(&key, nullptr, nullptr), int(kz_result::DeviceNotOpen));
}

void tst_usb_commands::keyWriteRefused()
{
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions("ko48");
    o.keyWritable = false;
    o.keyWriteAnswer = 0x11223344;
    UsbSim sim(o);
    QVERIFY(sim.started());

    kz_usb_scsi_tq98 tq98;
    QVERIFY(connectChip(tq98));
    // The refused key write is sent 20 times, each carrying the key in CDB bytes 4 and 5, high
    // byte first (0x4321 as 0x43, 0x21), and the chip's answer stays readable through
    // keyWriteAnswer.
    QCOMPARE(tq98.writeChipKey(0x4321), int(kz_result::KeyWriteFailed));
    QCOMPARE(int(sim.transfers(0xFC, 0x12).size()), 20);
    QCOMPARE(tq98.keyWriteAnswer(), 0x11223344u);
    for (const auto &e : sim.transfers(0xFC, 0x12)) {
        QCOMPARE(int(e.cdb[4]), 0x43);
        QCOMPARE(int(e.cdb[5]), 0x21);
    }

    // The plain key write lacks the two fixed bytes: this chip refuses it.
    kz_usb_scsi_common plain;
    QVERIFY(connectChip(plain));
    QCOMPARE(plain.writeChipKey(0x4321), 31);
    // After both refused writes the chip's key reads 0x1234, not 0x4321.
    QCOMPARE(sim.chip->chipKey(), ushort(0x1234));
}

void tst_usb_commands::readFlashRanges()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    const QByteArray content = patternData(int(sim.chip->flashSize()));
    sim.chip->setFlash(0, content);
    kz_usb_scsi_common c;
    QByteArray data;
    QVERIFY(connectChip(c, false));
    QVERIFY(c.readFlash(data, 0, 16) != kz_result::Success); // no device information: no buffer
    QVERIFY(c.getOnlineDevice(nullptr, nullptr, nullptr) == kz_result::Success);
    sim.chip->clearLog();

    // A 10-byte read at 5 is served by a transfer from address 0, and only bytes 5 to 14 are
    // returned.
    QCOMPARE(c.readFlash(data, 5, 10), int(kz_result::Success));
    QCOMPARE(data, content.mid(5, 10));
    QCOMPARE(UsbSim::address(sim.transfers(0xFD, 0x05).front()), 0u);

    // The range starts 16 bytes before 0x2000 and ends at 0x6010, 16 bytes past 0x6000, so it
    // begins and ends inside a chunk.
    QCOMPARE(c.readFlash(data, 0x1FF0, 0x4020), int(kz_result::Success));
    QCOMPARE(data, content.mid(0x1FF0, 0x4020));

    const uint size = sim.chip->flashSize();
    // A length of 0xFFFFFFFF is cut at the end of flash, giving the last 8 bytes; a start past the
    // end succeeds with empty data, whatever the length.
    QCOMPARE(c.readFlash(data, size - 8, 0xFFFFFFFF), int(kz_result::Success));
    QCOMPARE(data, content.right(8));
    QCOMPARE(c.readFlash(data, size + 0x100, 0xFFFFFFFF), int(kz_result::Success));
    QVERIFY(data.isEmpty());
    QCOMPARE(c.readFlash(data, size + 0x100, 0x100), int(kz_result::Success));
    QVERIFY(data.isEmpty());
}

void tst_usb_commands::readChunkHalvingEnds()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    sim.chip->failCommand(0xFD, 0x05, 1000);
    sim.chip->clearLog();
    QByteArray data;
    // With every read failing, each chunk size is tried once, halving from 8192 down to 16, ten
    // transfers in all; the failure code 31 comes back and the output stays empty.
    QCOMPARE(c.readFlash(data, 0, 0x2000), 31);
    QVERIFY(data.isEmpty());
    const auto reads = sim.transfers(0xFD, 0x05);
    QCOMPARE(int(reads.size()), 10); // 8192, 4096, ..., 16 bytes, one try each
    QCOMPARE(reads.back().length, 16u);
    QCOMPARE(c.retryCount(), 20u);
}

void tst_usb_commands::crcFromReadBack()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    const QByteArray content = patternData(0x1000, 3);
    sim.chip->setFlash(0, content);
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    ushort crc = 0;
    // While the 0x13 query works, the CRC comes from the device, and deviceCrc reports so.
    QCOMPARE(c.getFlashCrc16(0x100, 0x200, &crc, false), int(kz_result::Success));
    QVERIFY(c.deviceCrc());
    QCOMPARE(crc, kz_util::crc16(content.mid(0x100, 0x200)));

    sim.chip->failCommand(0xFC, 0x13, 1000);
    crc = 0;
    // Once the query fails, the CRC is computed from read-back data and still matches
    // kz_util::crc16, with deviceCrc false; passing true as the last argument makes the failed
    // query an error instead.
    QCOMPARE(c.getFlashCrc16(0x100, 0x200, &crc, false), int(kz_result::Success));
    QCOMPARE(crc, kz_util::crc16(content.mid(0x100, 0x200)));
    QVERIFY(!c.deviceCrc());
    QCOMPARE(c.getFlashCrc16(0x100, 0x200, &crc, true), int(kz_result::CrcQueryFailed));
    // Reads no longer ask the device for a CRC.
    sim.chip->clearLog();
    QByteArray buffer(0x200, '\0');
    QCOMPARE(c.readFlashBuffer(0x100, 0x200, buffer.data()), int(kz_result::Success));
    QCOMPARE(buffer, content.mid(0x100, 0x200));
    QCOMPARE(int(sim.transfers(0xFC, 0x13).size()), 0);
}

void tst_usb_commands::readBackThatDeliversNothing()
{
    // A chip without the CRC query, whose flash reads are carried out but
    // deliver nothing (resid equal to the length), and whose writes vanish.
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    const QByteArray image = patternData(0x1000, 5);
    sim.chip->setFlash(0x8000, image);
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    // A good read elsewhere leaves the image in the read buffer.
    QByteArray data;
    QCOMPARE(c.readFlash(data, 0x8000, 0x1000), int(kz_result::Success));
    QCOMPARE(data, image);

    // Counts this large keep each fault in force for the rest of the test.
    sim.chip->failCommand(0xFC, 0x13, 1000000);
    sim.chip->deliverNothing(0xFD, 0x05, 1000000);
    sim.chip->dropWrites(1000000);
    // A read whose transfer delivers nothing ends as ShortRead with empty data, and the message
    // carries -60.
    QCOMPARE(c.readFlash(data, 0, 0x1000), int(kz_result::ShortRead));
    QVERIFY(data.isEmpty());
    QCOMPARE(c.getErrorMessage(),
             QStringLiteral("ERROR: Failed to read data from device, error code=-60"));
    ushort crc = 0;
    // With neither the device query nor a usable read-back, the CRC ends as WrongEcho.
    QCOMPARE(c.getFlashCrc16(0, 0x1000, &crc, false), int(kz_result::WrongEcho));

    // Nothing read back can pass the write's check.
    c.setForceEraseBeforeWrite(false);
    // The write must fail and record the same code; as writes are dropped, the first 4 KiB read as
    // 0xFF afterwards.
    const int rc = c.writeFlash(image, 0, true, char(0xFF));
    QVERIFY2(rc != 0, qPrintable(QString::number(rc)));
    QCOMPARE(c.getErrorCode(), rc);
    QCOMPARE(sim.chip->flash().left(0x1000), QByteArray(0x1000, char(0xFF)));
}

void tst_usb_commands::resetAndReattach()
{
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
    o.resetStatus = 3;
    o.reattachDelayMs = 50;
    UsbSim sim(o);
    QVERIFY(sim.started());
    sim.chip->setFlash(0, QByteArray("kept"));
    kz_usb_scsi_common c;
    QVERIFY(connectChip(c));
    // chipReset returns the chip's reset status, 3, as both result and error code.
    QCOMPARE(c.chipReset(0), 3);
    QCOMPARE(c.getErrorCode(), 3);
    // The chip reattaches after 50 ms; the wait allows up to 3 s for the second attachment, after
    // which the loader no longer runs but the flash keeps its bytes.
    QTRY_COMPARE_WITH_TIMEOUT(sim.chip->counters().attachments, uint64_t(2), 3000);
    QVERIFY(!sim.chip->loaderRunning());
    QCOMPARE(sim.chip->flash().left(4), QByteArray("kept"));
    // The old connection is gone; a new open finds the boot ROM.
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), 1167);
    QCOMPARE(c.open('E'), int(kz_result::Success));
    QString name;
    QCOMPARE(c.queryInternalName(name, true), int(kz_result::Success));
    QCOMPARE(name, QStringLiteral("ko48uboot1.00"));
}

void tst_usb_commands::invalidLetter()
{
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    // A letter that is not a drive letter is refused before any open; 'F' passes that check but
    // its open fails with 2, and neither attempt connects to the chip.
    QCOMPARE(c.open('1'), int(kz_result::InvalidArgument));
    QCOMPARE(c.getErrorMessage(), QStringLiteral("ERROR: Invalid driver letter - 1"));
    QCOMPARE(c.open('F'), 2);
    QCOMPARE(c.getErrorMessage(),
             QStringLiteral("ERROR: Failed to open device(%1), error code=2").arg(sim.volume('F')));
    QCOMPARE(sim.chip->counters().connections, uint64_t(0));
}

void tst_usb_commands::unitAttentionIsSentOnceMore_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("sent");
    // A 'U' answer is sent once more: "UG" succeeds on the second send, "UUG" stops after the
    // second with WrongEcho, and an 'I' answer is not resent.
    QTest::newRow("after a reset, then answered")
        << QByteArray("UG") << int(kz_result::Success) << 2;
    QTest::newRow("twice: only one more") << QByteArray("UUG") << int(kz_result::WrongEcho) << 2;
    QTest::newRow("other sense: not again") << QByteArray("IG") << int(kz_result::WrongEcho) << 1;
    QTest::newRow("plain answer") << QByteArray("G") << int(kz_result::Success) << 1;
}

void tst_usb_commands::unitAttentionIsSentOnceMore()
{
    QFETCH(QByteArray, script);
    int sent = 0;
    HandleCommands c;
    // No simulator here: every passThrough answer comes from the script, and sent counts the sends
    // for the "sent" column.
    c.adoptHandle(new ScriptedHandle(script, &sent));
    QTEST(c.chipReset(0), "result");
    QTEST(sent, "sent");
}

QTEST_GUILESS_MAIN(tst_usb_commands)
#include "tst_usb_commands.moc"
