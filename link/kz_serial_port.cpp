#include "kz_serial_port.h"

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_serial_ports.h"
#include "kz_string.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTime>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFrameLength = 18; // check value + command block
constexpr int kBlockLength = 16;
constexpr int kBootAttempts = 20; // headers sent before giving up
constexpr int kBootReads = 20; // answer reads per header
constexpr int kStartPolls = 20; // answer polls after the loader
constexpr int kWithDataAckPolls = 5;
constexpr int kCommandWaitMs = 2000; // acknowledgement time-out of most commands
constexpr ushort kStatusRefused = 0x26;
constexpr ushort kBlankSectorCrc = 0xE03E; // CRC-16 of 4096 bytes of 0xFF
constexpr uint kFrameSize = 18; // what a data frame costs of the device buffer

// Command texts, in the link's translation context.
const char *const kNotOpened = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Device is not opened");
const char *const kNotOpenedLower
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: device is not opened");
const char *const kWriteFailed = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to write data");
const char *const kWriteTimeout = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Write data timeout");
const char *const kNoAck = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: No ack data received");
const char *const kStartFailed
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to start device");
const char *const kKeyCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: failed to read chip key, error code=%1 ");
const char *const kKeyEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: failed to read chip key, wrong device ack data[%1 - %2]");
const char *const kInfoCode = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query device information, error code=%1 ");
const char *const kInfoEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query device information, wrong device ack data[%1 - %2]");
const char *const kResetCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to reset device, error code=%1");
const char *const kResetEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to reset device, wrong device ack data[%1 - %2]");
const char *const kBufferCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: failed to query buffer size, error code=%1 ");
const char *const kBufferEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: failed to query buffer size, wrong device ack data[%1 - %2]");
const char *const kBurnCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to burn chip key, error code=%1");
const char *const kBurnEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to burn chip key, wrong device ack data[%1 - %2]");
const char *const kBlockCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase block, error code=%1");
const char *const kBlockEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to erase block, wrong device ack data[%1 - %2]");
const char *const kSectorCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase sector, error code=%1");
const char *const kSectorEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to erase sector, wrong device ack data[%1 - %2]");
const char *const kPageCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase page, error code=%1");
const char *const kPageEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to erase page, wrong device ack data[%1 - %2]");
const char *const kWriteCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to write data to device, error code=%1");
const char *const kWriteStatus
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to write date to device, error code=%1");
const char *const kWriteEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to write data to device, wrong device ack data[%1 - %2]");
const char *const kReadCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to read data from device, error code=%1");
const char *const kReadEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to read data form device, wrong device ack data [%1 - %2]");
const char *const kListCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to query CRC list, error code=%1");
const char *const kListEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query CRC list, wrong device ack data[%1 - %2]");
const char *const kCrcCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to query CRC, error code=%1 ");
const char *const kCrcEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query CRC, wrong device ack data[%1 - %2]");
const char *const kNoStorage
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: No storage device in chip");
const char *const kIdZero = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Storage device id is 0");
const char *const kWrongId
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Wrong storage device id=%1");
const char *const kInvalidData = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Invalid data");
const char *const kGetCrcFailed
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to get CRC, error code=%1");
const char *const kEraseDataFailed
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase data, error code=%1");
const char *const kWrongCrc
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Wrong CRC after writing, 0x%1 != 0x%2 ");
const char *const kEraseSector = QT_TRANSLATE_NOOP("kz_serial_port", "Erase Sector: ");
const char *const kWriteSector = QT_TRANSLATE_NOOP("kz_serial_port", "Write Sector:");

// Texts of the translation context that no operation uses.
[[maybe_unused]] const char *const kUnusedTexts[] = {
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase device, error code=%1"),
    QT_TRANSLATE_NOOP("kz_serial_port",
                      "ERROR: Failed to erase device, wrong device ack data[%1 - %2]"),
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to read chip key, error code=%1 "),
    QT_TRANSLATE_NOOP("kz_serial_port",
                      "ERROR: Failed to read chip key, wrong device ack data[%1 - %2]"),
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Init device timeout"),
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: The length of data is 0"),
};

const uchar *bytes(const QByteArray &a)
{
    return reinterpret_cast<const uchar *>(a.constData());
}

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
    if (!open(QIODevice::ReadWrite)) {
        const int code = int(error());
        setError(code, errorString());
        return code;
    }
    m_portName = name;
    return 0;
}

int kz_serial_port::closePort()
{
    if (!isOpen())
        return kz_result::DeviceNotOpen;
    m_portName.clear();
    close();
    return 0;
}

void kz_serial_port::setLoaderBaudrate(uint baud)
{
    if (baud != 0)
        m_loaderBaudrate = baud;
}

void kz_serial_port::setRunBaudrate(uint baud)
{
    if (baud != 0)
        m_runBaudrate = baud;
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
// has heard the last byte written.
QByteArray kz_serial_port::pollBytes(int waitMs)
{
    if (bytesAvailable() == 0)
        waitForReadyRead(waitMs + wireLeftMs());
    return readAll();
}

// Bytes just handed to the port: on the wire after those still on it.
void kz_serial_port::noteWritten(qint64 bytes)
{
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
    if (!m_wireTimer.isValid())
        return 0;
    const qint64 left = m_wireUs - m_wireTimer.nsecsElapsed() / 1000;
    return left > 0 ? int((left + 999) / 1000) : 0;
}

// Waits until the kernel's output queue is empty.
bool kz_serial_port::drainKernel(int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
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
        const qint64 before = bytesToWrite();
        const int budget = perWrite ? waitMs : waitMs - int(timer.elapsed());
        if (budget <= 0)
            return kz_result::Timeout;
        if (!waitForBytesWritten(budget)) {
            // The error is read right after the call that failed: a timed-out
            // wait leaves a sticky time-out error behind.
            const QSerialPort::SerialPortError e = error();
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
    const int wireMs = int(total * 10 * 1000 / rate);
    return drainKernel(waitMs + wireMs) ? 0 : kz_result::Timeout;
}

int kz_serial_port::writeBytes(const QByteArray &data, int waitMs, bool perWrite)
{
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
    if (m_checkMode == 1)
        return ushort(kz_util::crc8(data, length, 0));
    return kz_util::crc16(data, length);
}

bool kz_serial_port::linkScrambled() const
{
    return m_linkKey[0] | m_linkKey[1] | m_linkKey[2] | m_linkKey[3];
}

void kz_serial_port::scramble(char *data, int length) const
{
    if (!linkScrambled())
        return;
    if (m_checkMode == 1)
        kz_crypto::decode_key_crc8(m_linkKey, reinterpret_cast<uint8_t *>(data), length);
    else
        kz_crypto::decode_key(reinterpret_cast<uint8_t *>(data), length, m_linkKey);
}

// Check value (big-endian) and block; a last byte of 0 becomes random first.
QByteArray kz_serial_port::buildFrame(const char *command, int commandLength)
{
    QByteArray block(command, commandLength);
    if (block.size() >= kBlockLength && block.at(kBlockLength - 1) == 0)
        block[kBlockLength - 1] = char(kz_util::rand() & 0xFF);
    uchar cv[2];
    qToBigEndian<quint16>(checkValue(block.constData(), block.size()), cv);
    return QByteArray(reinterpret_cast<const char *>(cv), 2) + block;
}

int kz_serial_port::findAck(QByteArray &buffer, char *ack, int ackLength,
                            QByteArray *candidate) const
{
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
    scramble(wire.data(), std::min(kFrameLength, wire.size()));
    int r = writeBytes(wire, int(m_writeTimeout * 1000), false);
    if (r != 0)
        return r;

    const int polls = int(std::max<uint>(timeoutMs / 100, m_retryCount));
    QByteArray buffer;
    int code = kz_result::Timeout;
    bool matched = false;
    for (int p = 0; p < polls && !matched; ++p) {
        code = setErrorCode(kz_result::Timeout);
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty())
            continue;
        buffer += got;
        QByteArray candidate;
        code = findAck(buffer, ack, ackLength, &candidate);
        if (code == 0) {
            matched = true;
            if (m_deriveKey && !linkScrambled())
                deriveSwapKey(sent, candidate);
        }
        setErrorCode(code);
    }
    if (!matched)
        return code;

    if (data == nullptr || dataLength <= 0)
        return 0;
    // Data units: a 16-bit value and its complement, each descrambled alone.
    QByteArray collected;
    int emptyPolls = 0;
    for (;;) {
        while (buffer.size() >= 4) {
            QByteArray unit = buffer.left(4);
            scramble(unit.data(), 4);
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
    clearPort();
    QByteArray wire = buildFrame(command, commandLength);
    scramble(wire.data(), std::min(kFrameLength, wire.size()));
    wire.append(data, dataLength); // the data stay plain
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
    return sendCommand(reinterpret_cast<const char *>(m_command), 16,
                       reinterpret_cast<char *>(m_ack), 16, nullptr, 0, kCommandWaitMs);
}

int kz_serial_port::runCommand(const Command &c)
{
    for (uint attempt = 0; attempt < m_retryCount; ++attempt) {
        if (m_cancel && c.onTimeout == OnTimeout::FlushAndRetry)
            break;
        if (c.randomBlock) {
            for (uchar &b : m_command)
                b = uchar(kz_util::rand() & 0xFF);
        } else {
            std::memset(m_command, 0, sizeof m_command);
        }
        std::memset(m_ack, 0xFF, sizeof m_ack);
        m_command[0] = m_syncByte;
        m_command[1] = c.code;
        if (c.parameters)
            c.parameters(m_command);
        if (c.clearKeyEachAttempt)
            std::memset(m_linkKey, 0, sizeof m_linkKey);

        const int r = setErrorCode(c.exchange ? c.exchange() : sendPlainCommand());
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
        const ushort status = ushort(m_ack[2] | m_ack[3] << 8);
        if (r == 0 && m_ack[0] == m_command[0] && m_ack[1] == m_command[1]
            && (status == 0 || status == kStatusRefused)) {
            if (status == 0 && c.checkData) {
                const int check = c.checkData();
                if (check != 0) {
                    setErrorCode(check);
                    continue;
                }
            }
            break;
        }
    }

    const int r = getErrorCode();
    if (r == kz_result::Timeout && c.timeoutIsSuccess)
        return 0; // the holder keeps 121, without a message
    if (r != 0)
        return setError(r, tr(c.codeText).arg(r));
    if (m_ack[0] != m_command[0] || m_ack[1] != m_command[1])
        return setError(kz_result::WrongEcho, tr(c.echoText).arg(hex2(m_command), hex2(m_ack)));
    const ushort status = ushort(m_ack[2] | m_ack[3] << 8);
    if (status != 0)
        return setError(kz_result::Failed,
                        tr(c.statusText ? c.statusText : c.codeText).arg(status));
    return 0;
}

// ---- boot handshake and key exchange ----------------------------------------

QByteArray kz_serial_port::bootHeader(const QByteArray &loader, uint address, uchar firstPlainByte,
                                      uchar baudCode, uchar secondPlainByte) const
{
    uchar h[21] = {};
    h[0] = 0x00;
    qToLittleEndian<quint32>(kz_const::UART_BOOT_SYNC, h + 1);
    qToLittleEndian<quint32>(address, h + 5);
    qToLittleEndian<quint32>(uint(loader.size()), h + 9);
    qToLittleEndian<quint16>(checkValue(loader.constData(), loader.size()), h + 13);
    qToLittleEndian<quint16>(checkValue(h + 5, 10), h + 15);
    h[17] = firstPlainByte;
    h[18] = baudCode;
    h[19] = secondPlainByte;
    h[20] = kz_util::crc8(h + 1, 19, 0); // CRC-8/MAXIM whatever the check-value mode
    return QByteArray(reinterpret_cast<const char *>(h), sizeof h);
}

// True when the boot answer occurs in buffer; otherwise keeps only the last
// four bytes (the start of an answer still to come).
bool kz_serial_port::takeBootAnswer(QByteArray &buffer)
{
    if (buffer.size() < 5)
        return false;
    const QByteArray answer(reinterpret_cast<const char *>(kz_const::UART_BOOT_ANSWER), 5);
    if (buffer.contains(answer))
        return true;
    buffer = buffer.right(4);
    return false;
}

int kz_serial_port::pushLoader(const QByteArray &loader, uint address, uchar firstPlainByte,
                               uchar baudCode, uchar secondPlainByte)
{
    const char *name = "kz_serial_port::pushLoader";
    KZ_TRACE_ENTER(name);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::DeviceNotOpen, tr(kNotOpened)));

    if (bytesAvailable() == 0)
        waitForReadyRead(m_timing.drainMs);
    readAll();
    clearPort();

    const QByteArray header
        = bootHeader(loader, address, firstPlainByte, baudCode, secondPlainByte);

    QElapsedTimer settle;
    settle.start();
    setLineRate(m_bootBaudrate);
    if (m_bootSettleTime != 0 && settle.elapsed() < qint64(m_bootSettleTime))
        QThread::msleep(ulong(qint64(m_bootSettleTime) - settle.elapsed()));

    int code = kz_result::Failed;
    bool answered = false;
    for (int attempt = 0; attempt < kBootAttempts && !answered && !m_cancel; ++attempt) {
        clearPort();
        clearError();
        if (write(header) <= 0) {
            code = setError(kz_result::WriteFailed, tr(kWriteFailed));
            continue;
        }
        noteWritten(header.size());
        QThread::msleep(ulong(m_timing.headerPauseMs));
        if (waitWritten(m_timing.bootWriteWaitMs, false, header.size()) != 0) {
            code = setError(kz_result::WriteFailed, tr(kWriteTimeout));
            continue;
        }
        code = setErrorCode(kz_result::Failed);
        QByteArray buffer;
        for (int read = 0; read < kBootReads && !m_cancel; ++read) {
            const QByteArray got = pollBytes(int(m_bootAnswerWait));
            if (got.isEmpty()) {
                if (buffer.isEmpty())
                    break; // silent: send the header again
                continue;
            }
            buffer += got;
            if (takeBootAnswer(buffer)) {
                answered = true;
                code = setErrorCode(0);
                break;
            }
        }
    }
    if (!answered)
        KZ_TRACE_RETURN_INT(name, setError(code, tr(kNoAck)));

    setLineRate(m_loaderBaudrate);
    clearPort();
    if (!m_sendLoader)
        KZ_TRACE_RETURN_INT(name, 0);

    clearError();
    if (write(loader) != loader.size()) {
        setError(kz_result::WriteFailed, tr(kWriteFailed));
    } else {
        noteWritten(loader.size());
        if (waitWritten(m_timing.bootWriteWaitMs, false, loader.size()) != 0)
            setError(kz_result::WriteFailed, tr(kWriteTimeout));
    }

    // Only the input side is cleared: every loader byte has left by now, and
    // clearing the output could still drop some on a slow line.
    setLineRate(m_runBaudrate);
    clearPort(QSerialPort::Input);
    setErrorCode(kz_result::Failed);
    QByteArray buffer;
    answered = false;
    for (int p = 0; p < kStartPolls && !answered && !m_cancel; ++p) {
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty())
            continue;
        buffer += got;
        answered = takeBootAnswer(buffer);
    }
    if (!answered)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::Failed, tr(kStartFailed)));
    clearPort();
    setErrorCode(0);
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::utUpSwapKey(bool enable)
{
    const char *name = "kz_serial_port::utUpSwapKey";
    KZ_TRACE_ENTER(name);
    if (!enable)
        KZ_TRACE_RETURN_INT(name, 0);
    m_deriveKey = true;
    kz_util::srand(uint32_t(QTime::currentTime().msecsSinceStartOfDay() / 1000));
    if (!isOpen())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::DeviceNotOpen, tr(kNotOpenedLower)));

    Command c;
    c.code = CmdSwapKey;
    c.randomBlock = true;
    c.codeText = kKeyCode;
    c.echoText = kKeyEcho;
    c.clearKeyEachAttempt = true;
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::deriveSwapKey(const QByteArray &sentFrame, const QByteArray &receivedFrame)
{
    const ushort a = checkValue(sentFrame.constData(), sentFrame.size());
    const ushort b = checkValue(receivedFrame.constData(), receivedFrame.size());
    qToBigEndian<quint16>(a, m_linkKey);
    qToBigEndian<quint16>(b, m_linkKey + 2);
    return 0;
}

// ---- device commands --------------------------------------------------------

int kz_serial_port::readDeviceID(uint *storageType, uint *flashId, uint *flashSize,
                                 QByteArray parameter)
{
    const char *name = "kz_serial_port::readDeviceID";
    KZ_TRACE_ENTER(name);
    if (parameter.size() > 14)
        KZ_TRACE_RETURN_INT(name, kz_result::InvalidArgument);

    Command c;
    c.code = CmdDeviceId;
    c.codeText = kInfoCode;
    c.echoText = kInfoEcho;
    c.parameters = [&parameter](uchar *block) {
        if (parameter.isEmpty())
            return;
        std::memcpy(block + 2, parameter.constData(), size_t(parameter.size()));
        // Little-endian fields in, big-endian fields out.
        std::reverse(block + 2, block + 6);
        std::reverse(block + 6, block + 10);
        std::reverse(block + 10, block + 12);
        std::reverse(block + 12, block + 14);
    };
    int r = runCommand(c);
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);

    m_storageType = qFromBigEndian<quint16>(m_ack + 4);
    m_flashId = qFromBigEndian<quint32>(m_ack + 6);
    if (m_storageType == 0)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::NoDevice, tr(kNoStorage)));
    m_flashIdMapped = false;
    if (m_flashIdMap.contains(m_flashId)) {
        m_rawFlashId = m_flashId;
        m_flashIdMapped = true;
        m_flashId = m_flashIdMap.value(m_flashId);
    }
    if (m_flashId == 0)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::NoDevice, tr(kIdZero)));

    switch (m_storageType) {
    case 0x10:
    case 0x11:
    case 0x12:
        m_storageType = 2;
        break;
    case 0x16:
        m_storageType = 3;
        break;
    case 0x17:
        m_storageType = 4;
        break;
    default:
        break;
    }
    if (m_storageType == 5 || m_storageType == 6) {
        m_flashSize = m_flashId;
    } else {
        // The low byte is the capacity exponent: 65536 x 2^(low - 16). From
        // 0x20 on the size no longer fits 32 bits.
        const uint exponent = m_flashId & 0xFF;
        if (exponent < 0x10 || exponent >= 0x20)
            KZ_TRACE_RETURN_INT(
                name,
                setError(kz_result::NoDevice, tr(kWrongId).arg(QString::number(m_flashId, 16))));
        m_flashSize = 65536u << (exponent - 16);
    }
    if (m_storageType == 4) {
        m_blockSize = 131072;
        m_readBuffer = &m_readBuffer128;
    } else {
        m_blockSize = 65536;
        m_readBuffer = &m_readBuffer64;
    }
    if (storageType)
        *storageType = m_storageType;
    if (flashId)
        *flashId = m_flashId;
    if (flashSize)
        *flashSize = m_flashSize;
    if (m_storageType == 6)
        m_flashMaxPageSize = m_flashSize;

    queryBufferSize(nullptr); // its failure keeps the default piece size
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::chipReset(uint argument)
{
    const char *name = "kz_serial_port::chipReset";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdReset;
    c.codeText = kResetCode;
    c.echoText = kResetEcho;
    c.timeoutIsSuccess = true;
    c.parameters = [argument](uchar *block) { qToBigEndian<quint32>(argument, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::queryUpdateAddress(uint *address)
{
    const char *name = "kz_serial_port::queryUpdateAddress";
    KZ_TRACE_ENTER(name);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::DeviceNotOpen, tr(kNotOpenedLower)));
    Command c;
    c.code = CmdUpdateAddress;
    c.randomBlock = true;
    c.codeText = kKeyCode;
    c.echoText = kKeyEcho;
    const int r = runCommand(c);
    if (r == 0 && address)
        *address = qFromBigEndian<quint32>(m_ack + 4);
    KZ_TRACE_RETURN_INT(name, r);
}

int kz_serial_port::queryBufferSize(uint *size)
{
    const char *name = "kz_serial_port::queryBufferSize";
    KZ_TRACE_ENTER(name);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::DeviceNotOpen, tr(kNotOpenedLower)));
    m_writePieceSize = 4096;
    Command c;
    c.code = CmdBufferSize;
    c.randomBlock = true;
    c.codeText = kBufferCode;
    c.echoText = kBufferEcho;
    const int r = runCommand(c);
    if (r == 0) {
        // A buffer of one frame or less would give no room for data (or a
        // wrapped size); such a report keeps the default piece size.
        const uint buffer = qFromBigEndian<quint32>(m_ack + 4);
        if (buffer > kFrameSize)
            m_writePieceSize = buffer - kFrameSize;
        if (size)
            *size = m_writePieceSize;
    }
    KZ_TRACE_RETURN_INT(name, r);
}

int kz_serial_port::writeChipKey(ushort chipKey)
{
    const char *name = "kz_serial_port::writeChipKey";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdWriteChipKey;
    c.codeText = kBurnCode;
    c.echoText = kBurnEcho;
    c.parameters = [chipKey](uchar *block) { qToBigEndian<quint16>(chipKey, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::eraseBlock(uint address)
{
    const char *name = "kz_serial_port::eraseBlock";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdEraseBlock;
    c.codeText = kBlockCode;
    c.echoText = kBlockEcho;
    c.parameters = [address](uchar *block) { qToBigEndian<quint32>(address, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::eraseSector(uint address)
{
    const char *name = "kz_serial_port::eraseSector";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdEraseSector;
    c.codeText = kSectorCode;
    c.echoText = kSectorEcho;
    c.onTimeout = OnTimeout::RetryFirstThree;
    c.parameters = [address](uchar *block) { qToBigEndian<quint32>(address, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::erasePage(uint address)
{
    const char *name = "kz_serial_port::erasePage";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdErasePage;
    c.codeText = kPageCode;
    c.echoText = kPageEcho;
    c.parameters = [address](uchar *block) { qToBigEndian<quint32>(address, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::_writeFlashBuffer(uint address, uint length, const char *data)
{
    const char *name = "kz_serial_port::_writeFlashBuffer";
    KZ_TRACE_ENTER(name);
    const ushort cv = checkValue(data, int(length));
    Command c;
    c.code = CmdWriteFlash;
    c.codeText = kWriteCode;
    c.echoText = kWriteEcho;
    c.statusText = kWriteStatus;
    c.onTimeout = OnTimeout::FlushAndRetry;
    c.parameters = [address, length, cv](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
        qToBigEndian<quint16>(cv, block + 10);
    };
    c.exchange = [this, data, length] {
        return sendCommandWithData(reinterpret_cast<const char *>(m_command), 16, data, int(length),
                                   reinterpret_cast<char *>(m_ack), 16);
    };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::readFlashBuffer(uint address, uint length, char *buffer)
{
    const char *name = "kz_serial_port::readFlashBuffer";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdReadFlash;
    c.codeText = kReadCode;
    c.echoText = kReadEcho;
    c.onTimeout = OnTimeout::Retry;
    c.parameters = [address, length](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
    };
    c.exchange = [this, buffer, length] {
        return sendCommandReadData(reinterpret_cast<const char *>(m_command), 16, buffer,
                                   int(length), reinterpret_cast<char *>(m_ack), 16);
    };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::getDataCrc16List(uint address, uint length)
{
    const char *name = "kz_serial_port::getDataCrc16List";
    KZ_TRACE_ENTER(name);
    const int units = int((qulonglong(length) + 4095) / 4096);
    QByteArray data(units * 4, '\0');
    Command c;
    c.code = CmdCrcList;
    c.codeText = kListCode;
    c.echoText = kListEcho;
    c.parameters = [address, length](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
    };
    c.exchange = [this, &data] {
        return sendCommand(reinterpret_cast<const char *>(m_command), 16,
                           reinterpret_cast<char *>(m_ack), 16, data.data(), data.size(),
                           kCommandWaitMs);
    };
    c.checkData = [&data]() -> int {
        for (int i = 0; i + 4 <= data.size(); i += 4)
            if (qFromBigEndian<quint16>(bytes(data) + i)
                != ushort(~qFromBigEndian<quint16>(bytes(data) + i + 2)))
                return kz_result::ComplementFailed;
        return 0;
    };
    const int r = runCommand(c);
    if (r == 0) {
        m_deviceCrcList.clear();
        for (int i = 0; i < units; ++i)
            m_deviceCrcList.append(qFromBigEndian<quint16>(bytes(data) + 4 * i));
    }
    KZ_TRACE_RETURN_INT(name, r);
}

int kz_serial_port::getDataCrc16(uint address, uint length, ushort *crc, uint timeoutMs)
{
    const char *name = "kz_serial_port::getDataCrc16";
    KZ_TRACE_ENTER(name);
    uchar unit[4] = {};
    Command c;
    c.code = CmdCrc;
    c.codeText = kCrcCode;
    c.echoText = kCrcEcho;
    c.onTimeout = OnTimeout::FlushAndRetry;
    c.parameters = [address, length](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
    };
    c.exchange = [this, &unit, timeoutMs] {
        return sendCommand(reinterpret_cast<const char *>(m_command), 16,
                           reinterpret_cast<char *>(m_ack), 16, reinterpret_cast<char *>(unit), 4,
                           timeoutMs);
    };
    c.checkData = [&unit] {
        return qFromBigEndian<quint16>(unit) == ushort(~qFromBigEndian<quint16>(unit + 2))
            ? 0
            : kz_result::ComplementFailed;
    };
    const int r = runCommand(c);
    if (r == 0 && crc)
        *crc = qFromBigEndian<quint16>(unit);
    KZ_TRACE_RETURN_INT(name, r);
}

int kz_serial_port::flashDataDone()
{
    const char *name = "kz_serial_port::flashDataDone";
    KZ_TRACE_ENTER(name);
    if (!m_flashDataDone)
        KZ_TRACE_RETURN_INT(name, 0);
    Command c;
    c.code = CmdFlashDataDone;
    c.codeText = kResetCode;
    c.echoText = kResetEcho;
    c.timeoutIsSuccess = true;
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

void kz_serial_port::flashDataDoneKeepError()
{
    const int code = getErrorCode();
    const QString message = getErrorMessage();
    flashDataDone();
    setError(code, message);
}

int kz_serial_port::getFlashMaxPageSize(uint *size)
{
    const char *name = "kz_serial_port::getFlashMaxPageSize";
    KZ_TRACE_ENTER(name);
    if (size)
        *size = m_flashMaxPageSize;
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::getBufferMaxSize(uint *size)
{
    const char *name = "kz_serial_port::getBufferMaxSize";
    KZ_TRACE_ENTER(name);
    if (size)
        *size = m_writePieceSize;
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::eraseFlash(uint address, uint length, bool reserved, bool messages)
{
    Q_UNUSED(reserved)
    const char *name = "kz_serial_port::eraseFlash";
    KZ_TRACE_ENTER(name);
    if (address == 0 && length == 0xFFFFFFFFu)
        length = m_flashSize;

    enum { Block, Sector, Page } unit;
    uint unitSize;
    if (address % m_blockSize == 0 && length % m_blockSize == 0) {
        unit = Block;
        unitSize = m_blockSize;
    } else if (address % 4096 == 0 && length % 4096 == 0) {
        unit = Sector;
        unitSize = m_sectorSize;
    } else if (address % 256 == 0 && length % 256 == 0) {
        unit = Page;
        unitSize = m_pageSize;
    } else {
        KZ_TRACE_RETURN_INT(name, kz_result::InvalidArgument);
    }

    const qulonglong end = qulonglong(address) + length;
    bool first = true;
    for (qulonglong at = address; at < end; at += unitSize) {
        if (messages) {
            if (first)
                emit sendOutputMessage(unit == Block        ? QStringLiteral("Erase block: ")
                                           : unit == Sector ? QStringLiteral("Erase sector: ")
                                                            : QStringLiteral("Erase page: "));
            const qulonglong number = unit == Block ? at / 65536
                : unit == Sector                    ? at / 4096
                                                    : at / 256;
            emit sendOutputMessage(QString::number(number));
        }
        first = false;
        emit sendOutputMessage(QStringLiteral("."));
        const int r = unit == Block ? eraseBlock(uint(at))
            : unit == Sector        ? eraseSector(uint(at))
                                    : erasePage(uint(at));
        if (r != 0)
            KZ_TRACE_RETURN_INT(name, r);
    }
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::readFlash(QByteArray &data, uint address, uint length)
{
    const char *name = "kz_serial_port::readFlash";
    KZ_TRACE_ENTER(name);
    const uint available = address < m_flashSize ? m_flashSize - address : 0;
    if (length == 0xFFFFFFFFu || length > available)
        length = available;
    // A piece never exceeds the read buffer (the flash max page size can,
    // for storage type 6).
    const uint piece = std::min({length, m_flashMaxPageSize, uint(m_readBuffer->size())});
    data.clear();
    if (length == 0)
        KZ_TRACE_RETURN_INT(name, 0);
    const qulonglong end = qulonglong(address) + length;
    qulonglong pieces = 0;
    for (qulonglong at = address; at < end; at += piece) {
        const int r = readFlashBuffer(uint(at), piece, m_readBuffer->data());
        if (r != 0)
            KZ_TRACE_RETURN_INT(name, r);
        data.append(m_readBuffer->constData(), int(piece));
        ++pieces;
        emit sendReadProgress(uint(pieces * piece * 100 / length));
    }
    data.truncate(int(length));
    KZ_TRACE_RETURN_INT(name, 0);
}

// ---- flash writing ----------------------------------------------------------

ushort kz_serial_port::dataChecksum(const char *data, int length, int address)
{
    if (m_checkMode != 1)
        return kz_util::crc16(data, length);
    if (address == -1)
        return kz_util::crc8(data, length, 0);
    QByteArray copy(data, length);
    kz_util::scrambleData(m_addressKey, copy,
                          uint32_t(address) + kz_util::UART_CRC8_ADDRESS_OFFSET);
    return kz_util::crc8(copy, 0);
}

uint kz_serial_port::progressValue() const
{
    if (m_progressTotal == 0)
        return u32ProgressEnd + u32ProgressStart;
    return uint(qulonglong(u32ProgressEnd) * m_progressDone / m_progressTotal) + u32ProgressStart;
}

int kz_serial_port::writeFlashBuffer(uint address, uint length, const char *data)
{
    if (length < m_writePieceSize)
        return _writeFlashBuffer(address, length, data);
    for (uint done = 0; done < length;) {
        const uint piece = std::min(m_writePieceSize, length - done);
        const int r = setErrorCode(_writeFlashBuffer(address + done, piece, data + done));
        if (r != 0)
            return r;
        done += piece;
    }
    return 0;
}

int kz_serial_port::writeFlashAlinged(uint address, uint unitSize, QByteArray &data)
{
    Q_UNUSED(unitSize) // the work is in 4096-byte sectors whatever the unit
    const char *name = "kz_serial_port::writeFlashAlinged";
    KZ_TRACE_ENTER(name);
    const uint length = uint(data.size());
    if (length == 0 || length % 4096 != 0 || address % 4096 != 0)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::InvalidArgument, tr(kInvalidData)));
    const int n = int(length / 4096);

    int r = getDataCrc16List(address, length);
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);
    if (m_deviceCrcList.size() != n)
        KZ_TRACE_RETURN_INT(name, setErrorCode(kz_result::LayoutMismatch));
    const uint crcWait = uint(n + 6) * 500;
    const bool fromZero = address == 0;
    const char *sectors = data.constData();

    QList<int> writeList;
    bool sectorZeroErased = false;
    bool erasedAny = false;
    for (int s = n - 1; s >= 0; --s) {
        const char *sector = sectors + qsizetype(s) * 4096;
        if (m_alwaysWriteSectors.contains(s)) {
            if (!kz_util::isAllFF(reinterpret_cast<const uint8_t *>(sector), 4096))
                writeList.append(s);
            continue;
        }
        const uint sectorAddress = address + uint(s) * 4096;
        const ushort device = m_deviceCrcList.at(s);
        if (device == dataChecksum(sector, 4096, int(sectorAddress))) {
            if (s == 0 && fromZero && sectorZeroErased)
                writeList.append(s);
        } else {
            if (m_writeStrategy == 0 && fromZero && s != 0 && !sectorZeroErased) {
                r = eraseSector(0);
                if (r != 0)
                    KZ_TRACE_RETURN_INT(name, r);
                m_deviceCrcList[0] = kBlankSectorCrc;
                sectorZeroErased = true;
                emit sendOutputMessage(tr(kEraseSector));
                emit sendOutputMessage(QStringLiteral("0 "));
            }
            const ushort blank = m_writeStrategy == 0
                ? kBlankSectorCrc
                : dataChecksum(QByteArray(4096, char(0xFF)).constData(), 4096, int(sectorAddress));
            if (m_deviceCrcList.at(s) != blank) {
                if (m_writeStrategy == 1 && !erasedAny)
                    emit sendOutputMessage(tr(kEraseSector));
                erasedAny = true;
                r = eraseSector(sectorAddress);
                if (r != 0)
                    KZ_TRACE_RETURN_INT(name, r);
                emit sendOutputMessage(QStringLiteral("%1 ").arg(sectorAddress / 4096));
            }
            writeList.append(s);
        }
        m_progressDone += 2048;
        emit sendWriteProgress(progressValue());
    }

    const ushort expected = dataChecksum(data.constData(), int(length), int(address));
    if (writeList.isEmpty()) {
        ushort crc = 0;
        r = getDataCrc16(address, length, &crc, crcWait);
        if (r != 0) {
            emit sendOutputMessage(tr(kGetCrcFailed).arg(r));
            KZ_TRACE_RETURN_INT(name, r);
        }
        if (crc == expected) {
            emit sendWriteProgress(100);
            KZ_TRACE_RETURN_INT(name, 0);
        }
        r = eraseFlash(address, length, false, false);
        if (r != 0) {
            emit sendOutputMessage(tr(kEraseDataFailed).arg(r));
            KZ_TRACE_RETURN_INT(name, r);
        }
        for (int s = n - 1; s >= 0; --s)
            writeList.append(s);
    }
    if (m_writeStrategy == 1)
        std::sort(writeList.begin(), writeList.end());

    sendOutputLineMessage(QString());
    for (int i = 0; i < writeList.size(); ++i) {
        const uint sectorAddress = address + uint(writeList.at(i)) * 4096;
        if (i == 0)
            emit sendOutputMessage(tr(kWriteSector));
        r = writeFlashBuffer(sectorAddress, 4096, sectors + qsizetype(writeList.at(i)) * 4096);
        if (r != 0)
            KZ_TRACE_RETURN_INT(name, r);
        emit sendOutputMessage(QStringLiteral("%1 ").arg(sectorAddress / 4096));
        m_progressDone += 2048;
        emit sendWriteProgress(progressValue());
    }
    sendOutputLineMessage(QString());

    ushort crc = 0;
    r = getDataCrc16(address, length, &crc, crcWait);
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);
    if (crc == expected) {
        emit sendWriteProgress(100);
        KZ_TRACE_RETURN_INT(name, 0);
    }
    const QString text = tr(kWrongCrc).arg(QString::number(crc, 16), QString::number(expected, 16));
    emit sendOutputMessage(text);
    KZ_TRACE_RETURN_INT(name, setError(kz_result::WriteCheckFailed, text));
}

int kz_serial_port::writeFlash(const QByteArray &data, uint address, bool fill, char fillByte)
{
    const char *name = "kz_serial_port::writeFlash";
    KZ_TRACE_ENTER(name);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::InvalidArgument, tr(kInvalidData)));

    QByteArray copy = data;
    const uint head = address % 4096;
    if (head != 0) {
        address -= head;
        QByteArray front;
        if (fill) {
            front = QByteArray(int(head), fillByte);
        } else if (readFlash(front, address, head) != 0 || front.size() != int(head)) {
            KZ_TRACE_RETURN_INT(name, kz_result::ReadBackFailed);
        }
        copy.prepend(front);
    }
    const uint tail = uint(copy.size()) % 4096 ? 4096 - uint(copy.size()) % 4096 : 0;
    if (tail != 0) {
        QByteArray back;
        if (fill) {
            back = QByteArray(int(tail), fillByte);
        } else if (readFlash(back, address + uint(copy.size()), tail) != 0
                   || back.size() != int(tail)) {
            KZ_TRACE_RETURN_INT(name, kz_result::ReadBackFailed);
        }
        copy.append(back);
    }

    m_progressDone = 0;
    m_progressTotal = uint(copy.size());
    auto unitFor = [this, address](uint length) {
        return m_flashMaxPageSize > 4096 && length >= 65536 && address % 65536 == 0 ? m_blockSize
                                                                                    : m_sectorSize;
    };
    uint unit = unitFor(uint(copy.size()));
    const qulonglong end = qulonglong(address) + uint(copy.size());
    if (end % unit != 0) {
        const qulonglong boundary = end - end % unit;
        const int split = boundary > address ? int(boundary - address) : 0;
        QByteArray last = copy.mid(split);
        const int r = writeFlashAlinged(address + uint(split), m_sectorSize, last);
        if (r != 0) {
            setErrorCode(r);
            flashDataDoneKeepError();
            KZ_TRACE_RETURN_INT(name, getErrorCode());
        }
        copy.truncate(split);
    }
    if (!copy.isEmpty()) {
        unit = unitFor(uint(copy.size()));
        setErrorCode(writeFlashAlinged(address, unit, copy));
    }
    flashDataDoneKeepError();
    KZ_TRACE_RETURN_INT(name, getErrorCode());
}
