// UART link, boot layer: the boot ROM's handshake, the loader push and the key
// exchange. Builds on the frame layer (kz_serial_port.cpp).
#include "kz_serial_port.h"

#include "kz_constants.h"
#include "kz_result.h"
#include "kz_serial_port_p.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTime>
#include <QtEndian>

using kz_serial_link::kKeyCode;
using kz_serial_link::kKeyEcho;
using kz_serial_link::kNotOpenedLower;

namespace {

constexpr int kBootAttempts = 20; // headers sent before giving up
constexpr int kBootReads = 20; // answer reads per header
constexpr int kStartPolls = 20; // answer polls after the loader

// Texts, in the link's translation context.
const char *const kNotOpened = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Device is not opened");
const char *const kWriteFailed = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to write data");
const char *const kWriteTimeout = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Write data timeout");
const char *const kNoAck = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: No ack data received");
const char *const kStartFailed
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to start device");
const char *const kStopped
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Stopped on request before the loader push");

} // namespace

// ---- baud rates -------------------------------------------------------------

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
    if (stopRequested())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::Stopped, tr(kStopped)));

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
    // The output is cleared only while a header may still wait to be sent.
    // Once the kernel has taken a header, a flush could still drop it: a
    // pseudo-terminal's output flush empties the peer's input buffer, so a
    // header that its reader has not yet taken in would be lost (see
    // docs/safeguards.md#link-serial-handshake-keeps-sent-headers).
    bool outputPending = false;
    for (int attempt = 0; attempt < kBootAttempts && !answered && !stopRequested(); ++attempt) {
        clearPort(outputPending ? QSerialPort::AllDirections : QSerialPort::Input);
        outputPending = false;
        clearError();
        if (write(header) <= 0) {
            code = setError(kz_result::WriteFailed, tr(kWriteFailed));
            continue;
        }
        noteWritten(header.size());
        QThread::msleep(ulong(m_timing.headerPauseMs));
        if (waitWritten(m_timing.bootWriteWaitMs, false, header.size()) != 0) {
            outputPending = true;
            code = setError(kz_result::WriteFailed, tr(kWriteTimeout));
            continue;
        }
        code = setErrorCode(kz_result::Failed);
        QByteArray buffer;
        for (int read = 0; read < kBootReads && !stopRequested(); ++read) {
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
    if (!answered && stopRequested())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::Stopped, tr(kStopped)));
    if (!answered)
        KZ_TRACE_RETURN_INT(name, setError(code, tr(kNoAck)));
    // The handshake was the last exchange when a stop came meanwhile.
    if (stopRequested())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::Stopped, tr(kStopped)));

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
    for (int p = 0; p < kStartPolls && !answered && !stopRequested(); ++p) {
        const QByteArray got = pollBytes(m_timing.pollMs);
        if (got.isEmpty())
            continue;
        buffer += got;
        answered = takeBootAnswer(buffer);
    }
    if (!answered && stopRequested())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::Stopped, tr(kStopped)));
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
