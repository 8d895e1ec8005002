// UART link, frame layer: opening, line waits, the three frame exchanges, the
// link scramble and the command procedure. Builds on QSerialPort and common/.
#include "kz_serial_port.h"

#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_serial_port_p.h"
#include "kz_serial_ports.h"
#include "kz_string.h"
#include "kz_util.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cstring>

using kz_serial_link::bytes;
using kz_serial_link::kCommandWaitMs;

namespace {

constexpr int kFrameLength = 18; // check value + command block
constexpr int kBlockLength = 16;
constexpr int kWithDataAckPolls = 5;
constexpr ushort kStatusRefused = 0x26;

const char *const kStopped
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Stopped on request before command 0x%1");

QString hex2(const uchar *p)
{
    return KZ_STRING::hexText(QByteArray(reinterpret_cast<const char *>(p), 2));
}

} // namespace

kz_serial_port::kz_serial_port(QObject *parent)
    : QSerialPort(parent)
    , m_addressKey(kz_util::UART_CRC8_ADDRESS_KEY)
    , m_readBuffer64(64 * 1024, '\0')
    , m_readBuffer128(128 * 1024, '\0')
{
    m_readBuffer = &m_readBuffer64;
}

kz_serial_port::~kz_serial_port() = default;

// ---- port -------------------------------------------------------------------

int kz_serial_port::openPort(const QString &name)
{
    setPortName(name);
    // On failure the port's error value is recorded with its text through setError and returned as
    // it is, so only a return of 0 means the port opened.
    if (!open(QIODevice::ReadWrite)) {
        const int code = int(error());
        setError(code, errorString());
        return code;
    }
    // The name is kept only after a successful open, so openPortName() stays as it was when the
    // open fails; closePort clears it again.
    m_portName = name;
    return 0;
}

int kz_serial_port::closePort()
{
    // Closing a port that is not open reports DeviceNotOpen and leaves the stored name untouched.
    if (!isOpen())
        return kz_result::DeviceNotOpen;
    m_portName.clear();
    close();
    return 0;
}

void kz_serial_port::sendOutputLineMessage(QString qsMessage)
{
    emit sendOutputMessage(qsMessage + QLatin1String("\n"));
}

// ---- line helpers -----------------------------------------------------------

void kz_serial_port::clearPort(QSerialPort::Directions directions)
{
    if (isOpen())
        clear(directions);
}

bool kz_serial_port::setLineRate(uint baud)
{
    return setBaudRate(qint32(baud), QSerialPort::AllDirections);
}

// Bytes already waiting, or those that arrive within waitMs after the chip
// has heard the last byte written; after a stop request only those waiting.
QByteArray kz_serial_port::pollBytes(int waitMs)
{
    // The wait happens only when nothing is buffered yet; a stop request skips it, but readAll
    // still returns whatever is waiting. The window is stretched by the wire time still left, so
    // pollMs 100 with 3 ms of bytes still on the wire waits 103 ms.
    if (bytesAvailable() == 0 && !stopRequested()) {
        if (m_peerWait)
            m_peerWait();
        waitForReadyRead(waitMs + wireLeftMs());
    }
    return readAll();
}

// Bytes just handed to the port: on the wire after those still on it.
void kz_serial_port::noteWritten(qint64 bytes)
{
    // The rate floor of 1 keeps the division defined. Each byte costs 10 bits, so 18 bytes at
    // 100000 baud take 18*10*1000000/100000 = 1800 us; wire time not yet used up from earlier
    // writes is carried forward, so with 500 us left this becomes 2300 us.
    const qint64 rate = std::max<qint64>(baudRate(), 1);
    const qint64 left = m_wireTimer.isValid()
        ? std::max<qint64>(0, m_wireUs - m_wireTimer.nsecsElapsed() / 1000)
        : 0;
    m_wireUs = left + bytes * 10 * 1000000 / rate;
    m_wireTimer.start();
}

// Milliseconds until the last byte written is through the wire (rounded up).
int kz_serial_port::wireLeftMs() const
{
    // Before the first write nothing is on the wire.
    if (!m_wireTimer.isValid())
        return 0;
    const qint64 left = m_wireUs - m_wireTimer.nsecsElapsed() / 1000;
    // Rounding up means 1 us left still counts as 1 ms, so a poll never starts before the last
    // byte is through.
    return left > 0 ? int((left + 999) / 1000) : 0;
}

// Waits until the kernel's output queue is empty.
bool kz_serial_port::drainKernel(int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Any result of zero or below counts as drained; between checks the thread sleeps 500 us,
        // and false comes back once waitMs has passed.
        if (kz_serial_ports::pendingOutput(handle()) <= 0)
            return true;
        if (timer.elapsed() >= waitMs)
            return false;
        QThread::usleep(500);
    }
}

// Waits until every byte has left: Qt's buffer first (waitForBytesWritten
// may return with bytes still pending), then the kernel's queue. perWrite:
// waitMs applies to each wait that makes progress, else to the whole wait.
// 0, 121 on time-out, or the port's error value.
int kz_serial_port::waitWritten(int waitMs, bool perWrite, qint64 total)
{
    QElapsedTimer timer;
    timer.start();
    while (bytesToWrite() > 0) {
        // The count before the wait shows whether a timed-out wait still moved bytes out; only in
        // perWrite mode does such progress earn another full budget.
        const qint64 before = bytesToWrite();
        const int budget = perWrite ? waitMs : waitMs - int(timer.elapsed());
        if (budget <= 0)
            return kz_result::Timeout;
        if (!waitForBytesWritten(budget)) {
            // The error is read right after the call that failed: a timed-out
            // wait leaves a sticky time-out error behind.
            const QSerialPort::SerialPortError e = error();
            // A failed wait that nonetheless emptied the buffer counts as done; a real port error
            // is returned, and a time-out ends the loop unless perWrite is set and bytes moved.
            if (bytesToWrite() == 0)
                break;
            if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError)
                return int(e);
            if (!perWrite || bytesToWrite() >= before)
                return kz_result::Timeout;
        }
        if (perWrite)
            timer.restart();
    }
    // Wire time of the bytes at the current rate, on top of the wait.
    const qint32 rate = std::max<qint32>(baudRate(), 1);
    // Integer division truncates: 18 bytes at 100000 baud add 180000/100000 = 1 ms to the kernel
    // drain budget.
    const int wireMs = int(total * 10 * 1000 / rate);
    return drainKernel(waitMs + wireMs) ? 0 : kz_result::Timeout;
}

int kz_serial_port::writeBytes(const QByteArray &data, int waitMs, bool perWrite)
{
    // Clearing first keeps a stale error from being taken for this write's failure; if write fails
    // yet reports no error, NotOpenError is returned instead.
    clearError();
    const qint64 n = write(data);
    if (n <= 0) {
        const int e = int(error());
        return e != 0 ? e : int(QSerialPort::NotOpenError);
    }
    noteWritten(n);
    return waitWritten(waitMs, perWrite, data.size());
}

// 10 zero bytes outside any frame, so that a device waiting for the rest of
// a frame gets to its end.
void kz_serial_port::flushZeros()
{
    // A stop means nothing more is sent, these zeros included. A failed write or drain is not
    // reported, and the sleep follows either way.
    if (stopRequested())
        return;
    clearError();
    if (write(QByteArray(10, '\0')) > 0) {
        noteWritten(10);
        waitWritten(m_timing.flushWaitMs, false, 10);
    }
    QThread::msleep(ulong(m_timing.flushSleepMs));
}

// ---- frames -----------------------------------------------------------------

ushort kz_serial_port::checkValue(const void *data, int length) const
{
    // Mode 1 puts an 8-bit CRC with initial value 0 into the 16-bit field, so its high byte is
    // zero; every other mode uses the 16-bit CRC.
    if (m_checkMode == 1)
        return ushort(kz_util::crc8(data, length, 0));
    return kz_util::crc16(data, length);
}

bool kz_serial_port::linkScrambled() const
{
    // Any nonzero key byte turns scrambling on for frames in both directions.
    return m_linkKey[0] | m_linkKey[1] | m_linkKey[2] | m_linkKey[3];
}

void kz_serial_port::scramble(char *data, int length) const
{
    if (!linkScrambled())
        return;
    // The same routine is applied to outgoing frames and to received windows before their check,
    // in both modes.
    if (m_checkMode == 1)
        kz_crypto::decode_key_crc8(m_linkKey, reinterpret_cast<uint8_t *>(data), length);
    else
        kz_crypto::decode_key(reinterpret_cast<uint8_t *>(data), length, m_linkKey);
}

// Check value (big-endian) and block; a last byte of 0 becomes random first.
QByteArray kz_serial_port::buildFrame(const char *command, int commandLength)
{
    QByteArray block(command, commandLength);
    // The random byte is set before the check value is computed, so the check covers it; blocks
    // shorter than 16 bytes are left as given. A 16-byte block yields an 18-byte frame.
    if (block.size() >= kBlockLength && block.at(kBlockLength - 1) == 0)
        block[kBlockLength - 1] = char(kz_util::rand() & 0xFF);
    uchar cv[2];
    qToBigEndian<quint16>(checkValue(block.constData(), block.size()), cv);
    return QByteArray(reinterpret_cast<const char *>(cv), 2) + block;
}

int kz_serial_port::findAck(QByteArray &buffer, char *ack, int ackLength,
                            QByteArray *candidate) const
{
    // An acknowledgement occupies ackLength+4 bytes, with its check value in bytes 2-3 and the ack
    // from byte 4. Each window is descrambled as a copy, so a mismatch leaves the raw bytes for
    // the next offset; ack is overwritten even on a mismatch.
    const int expected = ackLength + 4;
    int code = kz_result::Timeout;
    while (buffer.size() >= expected) {
        QByteArray c = buffer.left(expected);
        scramble(c.data(), c.size());
        std::memcpy(ack, c.constData() + 4, size_t(ackLength));
        if (qFromBigEndian<quint16>(bytes(c) + 2) == checkValue(c.constData() + 4, ackLength)) {
            buffer.remove(0, expected);
            if (candidate)
                *candidate = c;
            return 0;
        }
        buffer.remove(0, 1);
        // Timeout is returned when the buffer never held a full window, CheckFailed once some
        // window failed and too few bytes remain.
        code = kz_result::CheckFailed;
    }
    return code;
}

int kz_serial_port::sendCommand(const char *command, int commandLength, char *ack, int ackLength,
                                char *data, int dataLength, uint timeoutMs)
{
    setErrorCode(0);
    clearPort();
    const QByteArray sent = buildFrame(command, commandLength);
    QByteArray wire = sent;
    // Only the wire copy is scrambled; the plain frame in sent is what deriveSwapKey gets.
    scramble(wire.data(), std::min(kFrameLength, wire.size()));
    // m_writeTimeout is in seconds and covers the whole write.
    int r = writeBytes(wire, int(m_writeTimeout * 1000), false);
    if (r != 0)
        return r;

    // Example: timeoutMs 3000 with 20 retries gives max(30, 20) = 30 polls, each waiting
    // m_timing.pollMs plus the wire time left.
    const int polls = int(std::max<uint>(timeoutMs / 100, m_retryCount));
    QByteArray buffer;
    int code = kz_result::Timeout;
    bool matched = false;
    for (int p = 0; p < polls && !matched; ++p) {
        // Each poll first records Timeout, so a run of empty polls leaves Timeout as the error
        // code.
        code = setErrorCode(kz_result::Timeout);
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty())
            continue;
        buffer += got;
        QByteArray candidate;
        code = findAck(buffer, ack, ackLength, &candidate);
        if (code == 0) {
            matched = true;
            // The key is derived only from the first match, while the link is still plain and
            // derivation is enabled.
            if (m_deriveKey && !linkScrambled())
                deriveSwapKey(sent, candidate);
        }
        setErrorCode(code);
    }
    if (!matched)
        return code;

    // Bytes after the acknowledgement stay in buffer and are read as the start of the data.
    if (data == nullptr || dataLength <= 0)
        return 0;
    // Data units: a 16-bit value and its complement, each descrambled alone.
    QByteArray collected;
    int emptyPolls = 0;
    for (;;) {
        while (buffer.size() >= 4) {
            QByteArray unit = buffer.left(4);
            scramble(unit.data(), 4);
            // A unit is kept whole, complement included, so dataLength counts 4 bytes per value; a
            // mismatch drops one byte to resync.
            if (qFromBigEndian<quint16>(bytes(unit))
                == ushort(~qFromBigEndian<quint16>(bytes(unit) + 2))) {
                collected += unit;
                buffer.remove(0, 4);
            } else {
                buffer.remove(0, 1);
            }
        }
        if (collected.size() >= dataLength)
            break;
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty()) {
            // Empty polls are counted in a row and reset by any arrival; polls empty polls in a
            // row end the collection.
            if (++emptyPolls >= polls)
                break;
        } else {
            emptyPolls = 0;
            buffer += got;
        }
    }
    if (collected.size() < dataLength)
        return kz_result::Timeout;
    std::memcpy(data, collected.constData(), size_t(dataLength));
    return 0;
}

int kz_serial_port::sendCommandReadData(const char *command, int commandLength, char *data,
                                        int dataLength, char *ack, int ackLength)
{
    setErrorCode(0);
    clearPort();
    QByteArray wire = buildFrame(command, commandLength);
    scramble(wire.data(), std::min(kFrameLength, wire.size()));
    int r = writeBytes(wire, int(m_writeTimeout * 1000), false);
    if (r != 0)
        return r;

    QByteArray buffer;
    int code = kz_result::Timeout;
    bool matched = false;
    // Here the acknowledgement gets m_retryCount polls, with no time-based count.
    for (uint p = 0; p < m_retryCount && !matched; ++p) {
        code = kz_result::Timeout;
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty())
            continue;
        buffer += got;
        code = findAck(buffer, ack, ackLength, nullptr);
        matched = code == 0;
    }
    if (!matched)
        return code;

    // The data frame: check value, its complement, the data.
    const int expected = dataLength + 4;
    QByteArray frame;
    uint emptyPolls = 0;
    code = kz_result::Timeout;
    for (;;) {
        // The data frame has its check value in bytes 0-1, its complement in 2-3 and the data from
        // 4; both tests must pass. The caller's buffer is filled before the test, so a failed
        // window leaves its bytes there.
        while (frame.size() >= expected) {
            QByteArray c = frame.left(expected);
            scramble(c.data(), c.size());
            std::memcpy(data, c.constData() + 4, size_t(dataLength));
            const ushort cv = qFromBigEndian<quint16>(bytes(c));
            if (cv == ushort(~qFromBigEndian<quint16>(bytes(c) + 2))
                && cv == checkValue(c.constData() + 4, dataLength))
                return 0;
            frame.remove(0, 1);
            code = kz_result::CheckFailed;
        }
        // emptyPolls is never reset, so m_retryCount empty polls in total end the read with
        // Timeout, even after CheckFailed.
        if (emptyPolls >= m_retryCount)
            return kz_result::Timeout;
        const QByteArray got = pollBytes(m_timing.dataFramePollMs);
        if (got.isEmpty())
            ++emptyPolls;
        else
            frame += got;
    }
}

int kz_serial_port::sendCommandWithData(const char *command, int commandLength, const char *data,
                                        int dataLength, char *ack, int ackLength)
{
    // Unlike the other two exchanges, the error code is set to 0 only once the acknowledgement is
    // found.
    clearPort();
    QByteArray wire = buildFrame(command, commandLength);
    scramble(wire.data(), std::min(kFrameLength, wire.size()));
    // The appended data get neither scrambling nor a check value from this layer.
    wire.append(data, dataLength); // the data stay plain
    // perWrite gives each wait that makes progress its own withDataWriteWaitMs, so long data are
    // not held to one 200 ms budget.
    int r = writeBytes(wire, m_timing.withDataWriteWaitMs, true);
    if (r != 0)
        return r;

    QByteArray buffer;
    int code = kz_result::Timeout;
    for (int p = 0; p < kWithDataAckPolls; ++p) {
        code = kz_result::Timeout;
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty())
            continue;
        buffer += got;
        code = findAck(buffer, ack, ackLength, nullptr);
        if (code == 0)
            return setErrorCode(0);
    }
    return code;
}

// ---- the command procedure --------------------------------------------------

int kz_serial_port::sendPlainCommand()
{
    // Both the block and the ack are 16 bytes, with kCommandWaitMs as the answer time.
    return sendCommand(reinterpret_cast<const char *>(m_command), 16,
                       reinterpret_cast<char *>(m_ack), 16, nullptr, 0, kCommandWaitMs);
}

int kz_serial_port::runCommand(const Command &c)
{
    for (uint attempt = 0; attempt < m_retryCount; ++attempt) {
        if (stopRequested()) {
            setErrorCode(kz_result::Stopped);
            break;
        }
        // Each attempt rebuilds the block, random or zeroed. The ack is preset to 0xFF, which
        // differs from the sync byte 0xFC, so an ack that the exchange never wrote fails the echo
        // test.
        if (c.randomBlock) {
            for (uchar &b : m_command)
                b = uchar(kz_util::rand() & 0xFF);
        } else {
            std::memset(m_command, 0, sizeof m_command);
        }
        std::memset(m_ack, 0xFF, sizeof m_ack);
        m_command[0] = m_syncByte;
        m_command[1] = c.code;
        // parameters runs after the sync byte and code are set and may write any byte of the
        // block.
        if (c.parameters)
            c.parameters(m_command);
        // With the key cleared, scramble() leaves the exchange frame plain.
        if (c.clearKeyEachAttempt)
            std::memset(m_linkKey, 0, sizeof m_linkKey);

        const int r = setErrorCode(c.exchange ? c.exchange() : sendPlainCommand());
        // RetryFirstThree retries only after attempts 0-2, so at most four attempts; Stop ends at
        // once; FlushAndRetry sends the zero bytes before the next attempt; Retry just retries.
        if (r == kz_result::Timeout) {
            if (c.onTimeout == OnTimeout::Stop)
                break;
            if (c.onTimeout == OnTimeout::RetryFirstThree) {
                if (attempt < 3)
                    continue;
                break;
            }
            if (c.onTimeout == OnTimeout::FlushAndRetry)
                flushZeros();
            continue;
        }
        // Status is little-endian from ack bytes 2 and 3: 0x26, 0x00 gives 0x0026.
        const ushort status = ushort(m_ack[2] | m_ack[3] << 8);
        // A refused status ends the attempts without checkData; any other non-time-out failure
        // falls through to the next attempt.
        if (r == 0 && m_ack[0] == m_command[0] && m_ack[1] == m_command[1]
            && (status == 0 || status == kStatusRefused)) {
            if (status == 0 && c.checkData) {
                const int check = c.checkData();
                if (check != 0) {
                    // The checkData result is recorded and the command retried; the last attempt's
                    // code is what gets reported.
                    setErrorCode(check);
                    continue;
                }
            }
            break;
        }
    }

    // The result comes from the recorded error code, not from the loop, so an r of 0 can still end
    // below as a wrong echo or a nonzero status.
    const int r = getErrorCode();
    // Also an answer that a stop cut short.
    if (r != 0 && stopRequested())
        return setError(kz_result::Stopped, tr(kStopped).arg(int(c.code), 2, 16, QLatin1Char('0')));
    if (r == kz_result::Timeout && c.timeoutIsSuccess)
        return 0; // the holder keeps 121, without a message
    if (r != 0)
        return setError(r, tr(c.codeText).arg(r));
    // A zero code with the wrong sync byte or code echoed reports both pairs in hex.
    if (m_ack[0] != m_command[0] || m_ack[1] != m_command[1])
        return setError(kz_result::WrongEcho, tr(c.echoText).arg(hex2(m_command), hex2(m_ack)));
    const ushort status = ushort(m_ack[2] | m_ack[3] << 8);
    // A nonzero status such as the refused 0x26 becomes Failed, with the status inserted in
    // decimal as 38.
    if (status != 0)
        return setError(kz_result::Failed,
                        tr(c.statusText ? c.statusText : c.codeText).arg(status));
    return 0;
}
