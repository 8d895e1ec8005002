// Loader commands over a pseudo-terminal and the simulated chip: the key
// exchange, retries and judging of acknowledgements, the geometry from the
// identity answer, erase units, reads and CRC queries.
#include "kz_result.h"
#include "kz_uart_test_rig.h"

#include "kz_crypto.h"
#include "kz_util.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

using Fault = kz_sim_uart_chip::Fault;

namespace {

// A hand-written peer on a bare pseudo-terminal: takes each 18-byte frame
// the host sends and answers with whatever the script returns for it.
class frame_peer
{
public:
    using Reply = std::function<QByteArray(const QByteArray &frame)>;

    bool open()
    {
        // O_NOCTTY keeps the master from becoming the test process's controlling terminal; grantpt
        // and unlockpt must both succeed before the slave side can be opened by the port.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return false;
        // The slave path is what the host side passes to openPort; the script thread only ever
        // touches the master descriptor.
        slave = QString::fromLocal8Bit(::ptsname(master));
        return true;
    }
    // The script thread is joined before the master is closed, so it never polls or reads a
    // descriptor that has already gone; a peer that was never opened keeps master at -1 and closes
    // nothing.
    ~frame_peer()
    {
        if (thread.joinable())
            thread.join();
        if (master >= 0)
            ::close(master);
    }
    // The script is copied into the thread. Each Reply is paired with exactly one 18-byte frame in
    // order. A silent peer for 10 s, a failed read or a failed write ends the script early through
    // finish, and so does running out of replies.
    void run(std::vector<Reply> script)
    {
        thread = std::thread([this, script] {
            for (const Reply &reply : script) {
                QByteArray frame;
                while (frame.size() < 18) {
                    pollfd p {master, POLLIN, 0};
                    // Ten seconds without input ends the script rather than hanging the test;
                    // settle then sees done and stops waiting.
                    if (::poll(&p, 1, 10000) <= 0)
                        return finish();
                    busy = true; // before the read: the bytes are on one side or the other
                    char c[18];
                    // At most the bytes still missing from this frame are read, so the start of a
                    // following frame stays in the terminal for the next Reply.
                    const ssize_t n = ::read(master, c, size_t(18 - frame.size()));
                    if (n <= 0)
                        return finish();
                    frame.append(c, int(n));
                    // Once a whole frame is in hand, busy stays true until its answer is written,
                    // so settle cannot return in the gap between taking the frame and answering
                    // it.
                    busy = frame.size() == 18;
                }
                // frames is written only by this thread and is read by the test only after join,
                // which orders the two.
                frames.push_back(frame);
                const QByteArray answer = reply(frame);
                // An empty answer means "say nothing", which is how the last step of a script
                // leaves a command unanswered.
                if (!answer.isEmpty()
                    && ::write(master, answer.constData(), size_t(answer.size())) < 0)
                    return finish();
                busy = false;
            }
            finish();
        });
    }
    // The link's peer wait: until the peer has taken what the host wrote and
    // answered it, or has ended its script (bounded).
    void settle(int timeoutMs) const
    {
        QElapsedTimer waited;
        waited.start();
        // The loop ends early when the script is done, otherwise after timeoutMs at most, sleeping
        // 1 ms per round.
        while (!done && waited.elapsed() < timeoutMs) {
            pollfd p {master, POLLIN, 0};
            // Settled means the peer is not mid-frame or mid-answer and the host's bytes no longer
            // sit unread on the master; a zero-timeout poll checks the second part without
            // blocking.
            if (!busy && !(::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)))
                return;
            QThread::msleep(1);
        }
    }
    // Must be called before frames is inspected, because the script thread appends to it.
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

    // -1 until open succeeds; the destructor closes it only when it is not negative.
    int master = -1;
    QString slave;
    // Every frame the host sent, in arrival order, each exactly 18 bytes.
    std::vector<QByteArray> frames;
    std::thread thread;

private:
    // Clearing busy together with setting done lets a pending settle return straight away once the
    // script has ended or failed.
    void finish()
    {
        busy = false;
        done = true;
    }
    // Both flags are shared between the script thread and whichever thread calls settle, hence
    // atomic.
    std::atomic<bool> busy {false};
    std::atomic<bool> done {false};
};

// The chip's time to answer is not counted against the link: what is
// checked here is what the link makes of the answers.
struct paced_rig : kz_uart_test_rig
{
    paced_rig() { paced = true; }
};

// High byte first: 0x1234 gives the bytes 12 34.
QByteArray be16Bytes(ushort v)
{
    return QByteArray(1, char(v >> 8)) + char(v & 0xFF);
}

// An acknowledgement frame as the protocol lays it out, built here by hand.
QByteArray ackFrame(uchar code, const QByteArray &results)
{
    // The 16-byte block holds 0xFC, the command code, two bytes left at zero, then the results
    // from offset 4; the rest is zero padding.
    QByteArray block(16, '\0');
    block[0] = char(0xFC);
    block[1] = char(code);
    block.replace(4, results.size(), results);
    // The check value covers only the 16-byte block, not the two leading bytes, so the frame is 2
    // + 2 + 16 = 20 bytes long, the size readDataFrameWaitsForTheHost expects for an
    // acknowledgement.
    return QByteArray::fromHex("1234") + be16Bytes(kz_util::crc16(block)) + block;
}

} // namespace

// Qt Test runs each private slot as one test function, and a slot ending in _data supplies the
// table of rows for the slot of the same name without that suffix.
class tst_uart_commands : public QObject
{
    Q_OBJECT

private slots:
    void framesOnTheWire();
    void keyExchange_data();
    void keyExchange();
    void echoMismatchAfterEveryAttempt();
    void refusalEndsAttempts();
    void badCheckValueTimesOut();
    void strayBytesBeforeAcknowledgements();
    void geometry_data();
    void geometry();
    void identityParameter();
    void bufferSize_data();
    void bufferSize();
    void eraseUnits_data();
    void eraseUnits();
    void readFlashInPieces();
    void readDataFrameWaitsForTheHost();
    void crcQueries();
    void timeOutRules();
    void detachAtCommand();
    void closedPort();
    void pacedLinkLeavesTheChipsTimeOut();
};

// Frames checked against hand-built bytes rather than the simulated chip: the
// command frame with its big-endian check value and random last byte, the
// acknowledgement layout, and the link key derived from both frames.
void tst_uart_commands::framesOnTheWire()
{
    frame_peer peer;
    QVERIFY(peer.open());
    QByteArray keyAck;
    // Four replies in order: identity with storage type 0x0011 and id 0x00EF4018, a buffer size of
    // 0x3FA, an empty key-exchange acknowledgement whose bytes are kept for the key check, and
    // silence for the reset.
    peer.run({
        [](const QByteArray &) {
            return ackFrame(0x01,
                            QByteArray::fromHex("0011"
                                                "00EF4018"));
        },
        [](const QByteArray &) { return ackFrame(0x07, QByteArray::fromHex("000003FA")); },
        [&keyAck](const QByteArray &) { return keyAck = ackFrame(0x03, QByteArray()); },
        [](const QByteArray &) { return QByteArray(); }, // the next command is not answered
    });
    kz_serial_port port;
    // A bare port, not the rig, so every byte on the wire is the host's own framing.
    port.setTiming(kz_uart_test_rig::fastTiming());
    // The link calls this wait to let the peer catch up; settle returns once the peer has taken
    // and answered what was written, bounded by kPeerWaitMs.
    port.setPeerWait([&peer] { peer.settle(kz_uart_test_rig::kPeerWaitMs); });
    QCOMPARE(port.openPort(peer.slave), int(kz_result::Success));

    // Seeding with 7 and drawing once gives the byte the port will put last in its first frame;
    // reseeding with 7 makes the port's own draw repeat it.
    kz_util::srand(7);
    const char lastByte = char(kz_util::rand() & 0xFF);
    kz_util::srand(7);
    uint type = 0, size = 0;
    // Storage type 0x11 maps to type 2, and the id's low byte 0x18 is the exponent of the size: 1
    // << 24 = 0x1000000.
    QCOMPARE(port.readDeviceID(&type, nullptr, &size), int(kz_result::Success));
    QCOMPARE(type, 2u);
    QCOMPARE(size, 0x1000000u);
    uint piece = 0;
    // 0x3FA is 1018, and the 18 bytes of a frame are taken off it, leaving 1000. Only four frames
    // are sent in all, so this value comes from the identity query's own buffer query, not a new
    // one.
    QCOMPARE(port.getBufferMaxSize(&piece), int(kz_result::Success));
    QCOMPARE(piece, 1000u);
    QCOMPARE(port.utUpSwapKey(true), int(kz_result::Success));
    QCOMPARE(port.chipReset(0x01020304), int(kz_result::Success)); // no answer: counts as done

    // Join first so that frames is complete and no longer written.
    peer.join();
    QCOMPARE(peer.frames.size(), size_t(4));
    // Unlike an acknowledgement, a host frame has no leading bytes: just the big-endian check
    // value and the block with 0xFC, the code, zeros and the random last byte.
    QByteArray block(16, '\0');
    block[0] = char(0xFC);
    block[1] = 0x01;
    block[15] = lastByte;
    QCOMPARE(peer.frames[0], be16Bytes(kz_util::crc16(block)) + block);
    // Skipping the two check-value bytes leaves 0xFC and the buffer query's code 0x07.
    QCOMPARE(peer.frames[1].mid(2, 2), QByteArray::fromHex("FC07"));

    // Key: check value of the sent frame, then of the received one.
    const QByteArray key
        = be16Bytes(kz_util::crc16(peer.frames[2])) + be16Bytes(kz_util::crc16(keyAck));
    QCOMPARE(port.linkKey(), key);
    // The reset went out scrambled, so the whole 18 bytes are decoded with the link key before its
    // fields are compared.
    QByteArray reset = peer.frames[3];
    kz_crypto::decode_key(reinterpret_cast<uint8_t *>(reset.data()), reset.size(),
                          reinterpret_cast<const uint8_t *>(key.constData()));
    // After the check value come 0xFC, the reset code 0x02 and the argument 0x01020304 big-endian;
    // the check value over the decoded block matching its first two bytes shows the decoded frame
    // is whole.
    QCOMPARE(reset.mid(2, 6), QByteArray::fromHex("FC0201020304"));
    QCOMPARE(be16Bytes(kz_util::crc16(reset.constData() + 2, 16)), reset.left(2));
}

void tst_uart_commands::keyExchange_data()
{
    QTest::addColumn<int>("fault"); // -1: none
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("scrambledAfterExchange");
    // Each row gives the fault injected once into the key exchange (code 0x03), the result the
    // exchange must return, and whether a key is in place right after it.
    QTest::newRow("answered") << -1 << int(kz_result::Success) << true;
    // A valid acknowledgement with status 0x26 still sets the key.
    QTest::newRow("refused") << int(Fault::Refuse) << int(kz_result::Failed) << true;
    // No acknowledgement: the link stays plain until the next answered command.
    QTest::newRow("timed out") << int(Fault::DropAnswer) << int(kz_result::Timeout) << false;
}

void tst_uart_commands::keyExchange()
{
    QFETCH(int, fault);
    QFETCH(int, result);
    QFETCH(bool, scrambledAfterExchange);
    paced_rig rig;
    QVERIFY(rig.startLoader());
    // A count of 1 limits the fault to the first exchange command.
    if (fault >= 0)
        rig.chip->injectFault(0x03, Fault(fault), 1);

    const QByteArray zero(4, '\0');
    QCOMPARE(rig.port->utUpSwapKey(true), result);
    // Exactly one exchange command in every row: neither a refusal nor a time-out is sent again.
    QCOMPARE(rig.chip->counters().commandCount(0x03), 1u);
    QCOMPARE(rig.port->linkKey() != zero, scrambledAfterExchange);
    // Host and chip hold the same key whatever the outcome, so both either scramble or stay plain.
    QCOMPARE(rig.chip->linkKey(), rig.port->linkKey());
    // The refusal's status 0x26 appears in the message in decimal, 38.
    if (result == -51)
        QCOMPARE(rig.port->getErrorMessage(),
                 QStringLiteral("ERROR: failed to read chip key, error code=38 "));

    // The next command derives the key when none is set, and then both
    // sides scramble.
    uint upgrade = 0;
    // In the time-out row the key is still zero here, so this command is the one that derives it.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    QVERIFY(rig.port->linkKey() != zero);
    QCOMPARE(rig.chip->linkKey(), rig.port->linkKey());
    // Query-update-address is code 0x04; being last in the log, it must show up there as
    // scrambled.
    QCOMPARE(rig.port->queryUpdateAddress(&upgrade), int(kz_result::Success));
    const auto log = rig.chip->commandLog();
    // At least the exchange and the identity query's own commands precede it.
    QVERIFY(log.size() >= 3);
    QCOMPARE(log.back().code, uint8_t(0x04));
    QVERIFY(log.back().scrambled);
    // The chip derives the key exactly once in every row: either the exchange sets it or the next
    // command does, never both.
    QCOMPARE(rig.chip->counters().keyDerivations, 1u);
}

void tst_uart_commands::echoMismatchAfterEveryAttempt()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    // A count of -1 keeps the fault on for every command of that code.
    rig.chip->injectFault(0x01, Fault::WrongEcho, -1);
    // The message shows the sent echo FC 01 against the received FC 81.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::WrongEcho));
    QCOMPARE(
        rig.port->getErrorMessage(),
        QStringLiteral(
            "ERROR: Failed to query device information, wrong device ack data[FC 01 - FC 81]"));
    // A wrong echo is sent again, twenty times in all, before the query gives up.
    QCOMPARE(rig.chip->counters().commandCount(0x01), 20u);
}

void tst_uart_commands::refusalEndsAttempts()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    rig.chip->injectFault(0x01, Fault::Refuse, -1);
    // Unlike a wrong echo, a refusal is final after one attempt, and its status 0x26 shows as 38
    // in the message.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Failed));
    QCOMPARE(rig.port->getErrorMessage(),
             QStringLiteral("ERROR: Failed to query device information, error code=38 "));
    QCOMPARE(rig.chip->counters().commandCount(0x01), 1u);

    // A refused read still sends its data frame, and fails at once too.
    rig.chip->injectFault(0x19, Fault::Refuse, -1);
    QCOMPARE(rig.port->readFlashBuffer(0, 256, QByteArray(256, '\0').data()),
             int(kz_result::Failed));
    QCOMPARE(rig.chip->counters().commandCount(0x19), 1u);
}

// An acknowledgement that fails its check value and nothing after it: the
// polls run out (121) and the command stops there.
void tst_uart_commands::badCheckValueTimesOut()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    // Only the first acknowledgement is spoiled; later ones are valid.
    rig.chip->injectFault(0x01, Fault::BadCheckValue, 1);
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Timeout));
    QCOMPARE(rig.port->getErrorMessage(),
             QStringLiteral("ERROR: Failed to query device information, error code=121 "));
    // A bad check value is not answered by sending again: the link keeps polling for a valid frame
    // until the polls run out.
    QCOMPARE(rig.chip->counters().commandCount(0x01), 1u);
    // With the fault spent, the next identical query succeeds, so the spoiled frame left no bytes
    // behind to confuse it.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
}

void tst_uart_commands::strayBytesBeforeAcknowledgements()
{
    kz_sim_uart_chip::Options o;
    // Nine junk bytes come before each answer from the chip.
    o.strayBytes = 9;
    paced_rig rig;
    QVERIFY(rig.startLoader(o));
    // The key exchange and everything after it must find their acknowledgements past the junk.
    QCOMPARE(rig.port->utUpSwapKey(true), int(kz_result::Success));
    uint type = 0;
    QCOMPARE(rig.port->readDeviceID(&type, nullptr, nullptr), int(kz_result::Success));
    QCOMPARE(type, 2u);
    const QByteArray sector(4096, 'z');
    rig.chip->setFlash(0x1000, sector);
    // Stray bytes before the data units and the data frame as well.
    QCOMPARE(rig.port->getDataCrc16List(0, 3 * 4096), int(kz_result::Success));
    QCOMPARE(rig.port->deviceCrcList(), (QVector<ushort> {0xE03E, kz_util::crc16(sector), 0xE03E}));
    QByteArray data;
    QCOMPARE(rig.port->readFlash(data, 0x1000, 4096), int(kz_result::Success));
    QCOMPARE(data, sector);
    // Found by resynchronisation, not by sending again.
    QCOMPARE(rig.chip->counters().commandCount(0x01), 1u);
    QCOMPARE(rig.chip->counters().commandCount(0x1a), 1u);
    QCOMPARE(rig.chip->counters().commandCount(0x19), 1u);
}

void tst_uart_commands::geometry_data()
{
    QTest::addColumn<int>("storageType");
    QTest::addColumn<uint>("flashId");
    QTest::addColumn<int>("result");
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("size");
    QTest::addColumn<uint>("block");
    QTest::addColumn<uint>("readBuffer");
    QTest::addColumn<uint>("maxPage");
    QTest::addColumn<QString>("message");
    // Success rows expect no message, so an empty string stands in their column.
    const QString none;
    // Storage type and id go in; the columns after the expected result are the type, the flash
    // size, the block size, the read buffer size and the largest page.
    QTest::newRow("0x11, 16 MiB") << 0x11 << 0x00EF4018u << int(kz_result::Success) << 2u
                                  << 0x1000000u << 65536u << 65536u << 4096u << none;
    QTest::newRow("0x16 -> 3") << 0x16 << 0x00EF4014u << int(kz_result::Success) << 3u << 0x100000u
                               << 65536u << 65536u << 4096u << none;
    QTest::newRow("0x17 -> 4, 128 KiB blocks")
        << 0x17 << 0x00EF4014u << int(kz_result::Success) << 4u << 0x100000u << 131072u << 131072u
        << 4096u << none;
    // For type 6 the id itself is the size, 0x200000, and the largest page equals that size.
    QTest::newRow("type 6: size is the id") << 6 << 0x00200000u << int(kz_result::Success) << 6u
                                            << 0x200000u << 65536u << 65536u << 0x200000u << none;
    // Exponent 0x1F gives 1 << 31 = 0x80000000, the largest size that still fits a 32-bit uint.
    QTest::newRow("largest exponent 0x1f") << 0x11 << 0x00EF401Fu << int(kz_result::Success) << 2u
                                           << 0x80000000u << 65536u << 65536u << 4096u << none;
    // Exponents below 0x10 or above 0x1F are rejected, and the message prints the id in lower-case
    // hex without leading zeros.
    QTest::newRow("exponent below 0x10")
        << 0x11 << 0x00EF400Fu << int(kz_result::NoDevice) << 0u << 0u << 0u << 0u << 0u
        << QStringLiteral("ERROR: Wrong storage device id=ef400f");
    QTest::newRow("exponent 0x20 overflows")
        << 0x11 << 0x00EF4020u << int(kz_result::NoDevice) << 0u << 0u << 0u << 0u << 0u
        << QStringLiteral("ERROR: Wrong storage device id=ef4020");
    // Storage type 0 means no storage at all, checked before the id.
    QTest::newRow("no storage") << 0 << 0x00EF4014u << int(kz_result::NoDevice) << 0u << 0u << 0u
                                << 0u << 0u << QStringLiteral("ERROR: No storage device in chip");
    QTest::newRow("id 0") << 0x11 << 0u << int(kz_result::NoDevice) << 0u << 0u << 0u << 0u << 0u
                          << QStringLiteral("ERROR: Storage device id is 0");
}

void tst_uart_commands::geometry()
{
    QFETCH(int, storageType);
    QFETCH(uint, flashId);
    QFETCH(int, result);
    QFETCH(uint, type);
    QFETCH(uint, size);
    QFETCH(uint, block);
    QFETCH(uint, readBuffer);
    QFETCH(uint, maxPage);
    QFETCH(QString, message);
    kz_sim_uart_chip::Options o;
    o.storageType = uint16_t(storageType);
    o.flashId = flashId;
    o.flashSize = 1 << 20; // the model's memory; the answer describes the size
    paced_rig rig;
    QVERIFY(rig.startLoader(o));

    // 0xDEAD is a sentinel: on failure the outputs must be left exactly as they were.
    uint outType = 0xDEAD, outId = 0xDEAD, outSize = 0xDEAD;
    QCOMPARE(rig.port->readDeviceID(&outType, &outId, &outSize), result);
    if (result != 0) {
        QCOMPARE(rig.port->getErrorCode(), result);
        QCOMPARE(rig.port->getErrorMessage(), message);
        QCOMPARE(outSize, 0xDEADu);
        return;
    }
    QCOMPARE(outType, type);
    QCOMPARE(outId, flashId);
    QCOMPARE(outSize, size);
    // Blocks are 64 KiB except for storage type 0x17, which gives 128 KiB; in every row the read
    // buffer equals the block size.
    QCOMPARE(rig.port->blockSize(), block);
    QCOMPARE(rig.port->readBufferSize(), readBuffer);
    uint page = 0;
    QCOMPARE(rig.port->getFlashMaxPageSize(&page), int(kz_result::Success));
    QCOMPARE(page, maxPage);
}

void tst_uart_commands::identityParameter()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    // A parameter of 15 bytes is rejected before anything is written to the line.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr, QByteArray(15, 'x')),
             int(kz_result::InvalidArgument));
    QCOMPARE(rig.chip->counters().commandCount(0x01), 0u);

    // Little-endian fields go out big-endian.
    const QByteArray parameter = QByteArray::fromHex("0403020108070605"
                                                     "0a09"
                                                     "0c0b"
                                                     "0d0e");
    // Bytes 04 03 02 01 read little-endian give 0x01020304, which the chip logs as the address;
    // the next four give the length 0x05060708.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr, parameter), int(kz_result::Success));
    const auto log = rig.chip->commandLog();
    QCOMPARE(log.front().address, 0x01020304u);
    QCOMPARE(log.front().length, 0x05060708u);
}

void tst_uart_commands::bufferSize_data()
{
    QTest::addColumn<uint>("reported");
    QTest::addColumn<uint>("piece");
    // The reported size counts the 18-byte frame, so the piece is what is left: 1018 gives 1000
    // and 19 gives 1; 18 or less leaves no room and the default of 4096 stays.
    QTest::newRow("18 + 1000") << 18u + 1000u << 1000u;
    QTest::newRow("18 + 4096") << 18u + 4096u << 4096u;
    QTest::newRow("19: one byte") << 19u << 1u;
    QTest::newRow("18: no room, default kept") << 18u << 4096u;
    QTest::newRow("0: default kept") << 0u << 4096u;
}

void tst_uart_commands::bufferSize()
{
    QFETCH(uint, reported);
    QFETCH(uint, piece);
    kz_sim_uart_chip::Options o;
    o.bufferSize = reported;
    paced_rig rig;
    QVERIFY(rig.startLoader(o));
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    uint size = 0;
    QCOMPARE(rig.port->getBufferMaxSize(&size), int(kz_result::Success));
    QCOMPARE(size, piece);

    // A failing query does not fail the identity query; the default stays.
    rig.chip->injectFault(0x07, Fault::Refuse, 1);
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    // The identity query still reports success, but the error holder keeps the buffer query's
    // failure.
    QCOMPARE(rig.port->getErrorCode(), int(kz_result::Failed));
    QCOMPARE(rig.port->getBufferMaxSize(&size), int(kz_result::Success));
    // After a failed query the size goes back to 4096, not to the piece the earlier query found.
    QCOMPARE(size, 4096u);
}

void tst_uart_commands::eraseUnits_data()
{
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("length");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("sectors");
    QTest::addColumn<int>("pages");
    QTest::addColumn<QStringList>("messages");
    // 0x20000 bytes at 0x10000 are two 64 KiB blocks; 0x3000 at 0x1000 are three 4 KiB sectors;
    // 0x300 at 0x100 are three 256-byte pages. Each erase adds a counter and a "." to the
    // messages.
    QTest::newRow("two blocks") << 0x10000u << 0x20000u << int(kz_result::Success) << 2 << 0 << 0
                                << QStringList {"Erase block: ", "1", ".", "2", "."};
    QTest::newRow("three sectors") << 0x1000u << 0x3000u << int(kz_result::Success) << 0 << 3 << 0
                                   << QStringList {"Erase sector: ", "1", ".", "2", ".", "3", "."};
    QTest::newRow("three pages") << 0x100u << 0x300u << int(kz_result::Success) << 0 << 0 << 3
                                 << QStringList {"Erase page: ", "1", ".", "2", ".", "3", "."};
    // 0x100 bytes at 0x80 fit none of the units, so nothing is erased and no message is sent.
    QTest::newRow("odd multiple of 128")
        << 0x80u << 0x100u << int(kz_result::InvalidArgument) << 0 << 0 << 0 << QStringList();
}

void tst_uart_commands::eraseUnits()
{
    QFETCH(uint, address);
    QFETCH(uint, length);
    QFETCH(int, result);
    QFETCH(int, blocks);
    QFETCH(int, sectors);
    QFETCH(int, pages);
    QFETCH(QStringList, messages);
    paced_rig rig;
    QVERIFY(rig.startLoader());
    // The identity query comes first so the link knows the block size it splits the range by.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    // Zeroed flash makes the erased range (0xFF) and its untouched neighbours easy to tell apart.
    rig.chip->fillFlash(0x00);
    QSignalSpy output(rig.port.get(), &kz_serial_port::sendOutputMessage);
    QCOMPARE(rig.port->eraseFlash(address, length, false, true), result);
    QCOMPARE(int(rig.chip->counters().blockErases), blocks);
    QCOMPARE(int(rig.chip->counters().sectorErases), sectors);
    QCOMPARE(int(rig.chip->counters().pageErases), pages);
    QStringList texts;
    for (const auto &args : output)
        texts << args.at(0).toString();
    QCOMPARE(texts, messages);
    if (result == 0) {
        const QByteArray flash = rig.chip->flash();
        QCOMPARE(flash.mid(int(address), int(length)), QByteArray(int(length), char(0xFF)));
        // The bytes just before and just after the range stay zero, so the erase did not overshoot
        // on either side.
        QCOMPARE(flash.at(int(address) - 1), '\0');
        QCOMPARE(flash.at(int(address + length)), '\0');
    }
}

void tst_uart_commands::readFlashInPieces()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    // The exchange makes the reads go out scrambled, which is checked on the second one.
    QCOMPARE(rig.port->utUpSwapKey(true), int(kz_result::Success));
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    QByteArray pattern(12000, '\0');
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 31 + (i >> 8));
    rig.chip->setFlash(0x3000, pattern);
    // Clearing the log leaves only the reads to count.
    rig.chip->clearLog();

    QSignalSpy progress(rig.port.get(), &kz_serial_port::sendReadProgress);
    QByteArray data;
    // 5000 bytes at 0x3000 are read in two 4096-byte pieces, at 0x3000 and 0x4000; only 5000 bytes
    // are kept.
    QCOMPARE(rig.port->readFlash(data, 0x3000, 5000), int(kz_result::Success));
    QCOMPARE(data, pattern.left(5000));
    const auto log = rig.chip->commandLog();
    QCOMPARE(log.size(), size_t(2));
    QCOMPARE(log[0].address, 0x3000u);
    QCOMPARE(log[0].length, 4096u);
    QCOMPARE(log[1].address, 0x4000u);
    QCOMPARE(log[1].length, 4096u);
    QVERIFY(log[1].scrambled);
    QCOMPARE(progress.size(), 2);
    // The first progress value is 4096 * 100 / 5000 = 81 in integer division.
    QCOMPARE(progress.at(0).at(0).toUInt(), 4096u * 100 / 5000);

    // A range past the end is cut at the flash size.
    QCOMPARE(rig.port->readFlash(data, rig.port->flashSize() - 100, 0xFFFFFFFFu),
             int(kz_result::Success));
    QCOMPARE(data, QByteArray(100, char(0xFF)));
}

// A host that reads late finds only the acknowledgement: the data frame's
// pause starts once the host has taken it.
void tst_uart_commands::readDataFrameWaitsForTheHost()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    const QByteArray sector(256, 'r');
    rig.chip->setFlash(0x2000, sector);
    // The read command for 256 bytes at 0x2000 is built and written by hand, bypassing the link's
    // command code, so the test alone decides when the answer is read.
    QByteArray block(16, '\0');
    block[0] = char(0xFC);
    block[1] = 0x19;
    qToBigEndian<quint32>(0x2000, block.data() + 2); // address
    qToBigEndian<quint32>(256, block.data() + 6); // length
    QCOMPARE(rig.port->write(be16Bytes(kz_util::crc16(block)) + block), qint64(18));
    QVERIFY(rig.port->waitForBytesWritten(1000));
    // The host sleeps 300 ms before reading, longer than the chip's pause between acknowledgement
    // and data frame.
    QThread::msleep(300);

    // Started before the read: the chip's pause starts after it.
    QElapsedTimer taken;
    taken.start();
    QVERIFY(rig.port->waitForReadyRead(5000));
    QByteArray got = rig.port->readAll();
    // Only the 20-byte acknowledgement is there: the data frame has not been sent during the
    // sleep.
    QCOMPARE(got.size(), 20);
    QCOMPARE(got.mid(4, 4), QByteArray::fromHex("FC190000"));
    got.clear();
    while (got.size() < 4 + sector.size() && taken.elapsed() < 5000) {
        if (rig.port->waitForReadyRead(100))
            got += rig.port->readAll();
    }
    // At least 50 ms pass after the host starts reading, so the pause was counted from when the
    // acknowledgement was taken and not from when it was sent.
    QVERIFY2(taken.elapsed() >= 50, qPrintable(QString::number(taken.elapsed())));
    const ushort crc = kz_util::crc16(sector);
    // The data frame is the check value, its bitwise complement and the data: a check value of
    // 0x1234 would be followed by ED CB.
    QCOMPARE(got, be16Bytes(crc) + be16Bytes(ushort(~crc)) + sector);
}

void tst_uart_commands::crcQueries()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    QCOMPARE(rig.port->utUpSwapKey(true), int(kz_result::Success));
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    const QByteArray sector1(4096, 'A');
    rig.chip->setFlash(0x1000, sector1);

    // 10000 bytes ask for three sector CRCs; an erased sector reports 0xE03E.
    QCOMPARE(rig.port->getDataCrc16List(0, 10000), int(kz_result::Success));
    const QVector<ushort> list = rig.port->deviceCrcList();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0], ushort(0xE03E));
    QCOMPARE(list[1], kz_util::crc16(sector1));
    // The length goes out as given, 10000, not rounded up to whole sectors.
    QCOMPARE(rig.chip->commandLog().back().length, 10000u);

    ushort crc = 0;
    // The single-range query returns the same value the list gave for that sector.
    QCOMPARE(rig.port->getDataCrc16(0x1000, 4096, &crc, 2000), int(kz_result::Success));
    QCOMPARE(crc, kz_util::crc16(sector1));
    // "123456789" has the catalogue check value 0x31C3.
    rig.chip->setFlash(0x2000, QByteArray("123456789"));
    QCOMPARE(rig.port->getDataCrc16(0x2000, 9, &crc, 2000), int(kz_result::Success));
    QCOMPARE(crc, ushort(0x31C3));
}

void tst_uart_commands::timeOutRules()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));

    // Most commands stop at the first time-out.
    rig.chip->injectFault(0x12, Fault::DropAnswer, -1);
    QCOMPARE(rig.port->eraseBlock(0), int(kz_result::Timeout));
    QCOMPARE(rig.chip->counters().commandCount(0x12), 1u);
    // A time-out is code 121, and a block erase is not tried again after it.
    QCOMPARE(rig.port->getErrorMessage(),
             QStringLiteral("ERROR: Failed to erase block, error code=121"));

    // A sector erase tries four times.
    rig.chip->injectFault(0x13, Fault::DropAnswer, -1);
    QCOMPARE(rig.port->eraseSector(0), int(kz_result::Timeout));
    // Sector erase (0x13) is sent four times before the time-out is returned.
    QCOMPARE(rig.chip->counters().commandCount(0x13), 4u);

    // A CRC query that timed out goes on after the zero bytes.
    rig.chip->injectFault(0x1b, Fault::DropAnswer, 2);
    ushort crc = 0;
    QCOMPARE(rig.port->getDataCrc16(0, 4096, &crc, 2000), int(kz_result::Success));
    QCOMPARE(crc, ushort(0xE03E));
    QCOMPARE(rig.chip->counters().commandCount(0x1b), 3u);

    // A reset that gets no answer counts as done; the holder keeps 121.
    rig.chip->injectFault(0x02, Fault::DropAnswer, 1);
    QCOMPARE(rig.port->chipReset(0), int(kz_result::Success));
    // The reset returns success while the error holder keeps 121, and the chip has gone back to
    // its ROM state.
    QCOMPARE(rig.port->getErrorCode(), int(kz_result::Timeout));
    QCOMPARE(rig.chip->state(), kz_sim_uart_chip::State::Rom);
    QCOMPARE(rig.chip->counters().resets, 1u);
}

// Off the line at the second sector erase: that erase is neither done nor
// answered, the link and the master side go, and only a new start attaches
// the chip again, its flash kept.
void tst_uart_commands::detachAtCommand()
{
    paced_rig rig;
    QVERIFY(rig.startLoader());
    const QByteArray data(2 * 4096, 'd');
    rig.chip->setFlash(0, data);
    // The chip goes off the line on the second sector-erase command (0x13).
    rig.chip->detachAt(0x13, 2);
    QCOMPARE(rig.port->eraseSector(0), int(kz_result::Success));
    // The second erase never completes, so the first sector stays erased and the second keeps its
    // data.
    QVERIFY(rig.port->eraseSector(4096) != kz_result::Success);
    // QTRY_VERIFY keeps polling until the chip reports itself detached, since that happens
    // asynchronously.
    QTRY_VERIFY(!rig.chip->isAttached());
    QVERIFY(!QFileInfo::exists(rig.chip->portPath()));
    QCOMPARE(rig.chip->counters().commandCount(0x13), 2u);
    // The second sector's data is still there: the erase that caused the detach was not carried
    // out.
    QCOMPARE(rig.chip->flash().mid(4096, 4096), data.mid(4096));
    QVERIFY(rig.port->readDeviceID(nullptr, nullptr, nullptr) != kz_result::Success);
    rig.port->closePort();

    // Only a stop and a fresh start attach the chip again, after which the port is opened anew on
    // the new path.
    rig.chip->stop();
    QVERIFY(rig.chip->start());
    QVERIFY(rig.chip->isAttached());
    QCOMPARE(rig.port->openPort(rig.chip->portPath()), int(kz_result::Success));
    QVERIFY(rig.port->setBaudRate(100000));
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    // The first erase survived the restart, so the flash was kept.
    QCOMPARE(rig.chip->flash().left(4096), QByteArray(4096, char(0xFF)));
}

void tst_uart_commands::closedPort()
{
    kz_serial_port port;
    uint address = 0;
    // These two queries check the port up front and report DeviceNotOpen with their own message.
    QCOMPARE(port.queryUpdateAddress(&address), int(kz_result::DeviceNotOpen));
    QCOMPARE(port.getErrorMessage(), QStringLiteral("ERROR: device is not opened"));
    QCOMPARE(port.queryBufferSize(nullptr), int(kz_result::DeviceNotOpen));
    // The others fail on the port's own error.
    const int r = port.readDeviceID(nullptr, nullptr, nullptr);
    QCOMPARE(r, int(QSerialPort::NotOpenError));
    QCOMPARE(port.getErrorMessage(),
             QStringLiteral("ERROR: Failed to query device information, error code=%1 ").arg(r));

    kz_sim_uart_chip::Options o;
    // The rig's chip reports 0x2000 as its upgrade address, which the query must hand back once
    // the port is open.
    o.upgradeAddress = 0x2000;
    paced_rig rig;
    QVERIFY(rig.startLoader(o));
    QCOMPARE(rig.port->queryUpdateAddress(&address), int(kz_result::Success));
    QCOMPARE(address, 0x2000u);
}

// A block erase (one attempt, no retry after a time-out) that the chip takes
// a second for, longer than the link's whole wait for its answer (20 polls
// of 20 ms): paced, the chip's time is not counted and the erase succeeds.
void tst_uart_commands::pacedLinkLeavesTheChipsTimeOut()
{
    kz_sim_uart_chip::Options o;
    o.timing.enabled = true;
    // One second for each block erase, given in microseconds.
    o.timing.blockEraseUs = 1000000;
    paced_rig rig;
    QVERIFY(rig.startLoader(o));
    QElapsedTimer taken;
    taken.start();
    QCOMPARE(rig.port->eraseBlock(0x10000), int(kz_result::Success));
    // At least 1000 ms taken shows the chip really spent its second, and the link still accepted
    // the late answer.
    QVERIFY2(taken.elapsed() >= 1000, qPrintable(QString::number(taken.elapsed())));
    // One erase command and one erase done: no retry was sent while waiting.
    QCOMPARE(rig.chip->counters().commandCount(0x12), 1u);
    QCOMPARE(rig.chip->counters().blockErases, 1u);
}

// Provides main with a QCoreApplication, no GUI; the .moc include is needed because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_uart_commands)
#include "tst_uart_commands.moc"
