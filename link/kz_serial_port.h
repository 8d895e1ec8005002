#ifndef KZ_SERIAL_PORT_H
#define KZ_SERIAL_PORT_H

#include "kz_common.h"
#include "kz_flash_geometry.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSerialPort>
#include <QString>
#include <QVector>

#include <functional>

// UART link to the chip: the boot ROM's handshake and loader push, and the
// download loader's framed command protocol, on a serial port.
//
// One object per port opening, used from one (worker) thread only. Every
// call blocks until its exchange is over; the waits block the thread without
// running an event loop. "Written" always means Qt's buffer is empty and the
// kernel's output queue has drained, so a baud switch or a buffer clear after
// a write never drops bytes that have not left. Every wait for the chip's
// answer starts after that drain and also covers what is left of the wire
// time of the bytes written (10 bits per byte from the write on): a line
// whose drain returns before its bytes are through, such as a
// pseudo-terminal, still gets the whole wait after the chip heard them.
class kz_serial_port : public QSerialPort, public kz_common
{
    Q_OBJECT
public:
    // Fixed waits of the link, in milliseconds. The defaults are the
    // protocol's; tests shorten them to reach failure paths quickly.
    struct Timing
    {
        int drainMs = 500; // pushLoader: incoming bytes discarded first
        int headerPauseMs = 50; // pause after writing each boot header
        int bootWriteWaitMs = 5000; // header and loader write wait
        int pollMs = 100; // acknowledgement and start-answer polls
        int dataFramePollMs = 200; // data-frame polls of a read
        int withDataWriteWaitMs = 200; // per write of a frame with data
        int flushWaitMs = 50; // the 10 zero bytes after a time-out
        int flushSleepMs = 5;
    };

    explicit kz_serial_port(QObject *parent = nullptr);
    ~kz_serial_port() override;

    int openPort(const QString &name);
    int closePort();

    void setLoaderBaudrate(uint baud);
    void setRunBaudrate(uint baud);

    // Boot handshake at the boot rate, loader push at the loader rate, start
    // answer at the run rate.
    int pushLoader(const QByteArray &loader, uint address, uchar firstPlainByte, uchar baudCode,
                   uchar secondPlainByte);
    int utUpSwapKey(bool enable);
    int deriveSwapKey(const QByteArray &sentFrame, const QByteArray &receivedFrame);

    // Device commands.
    int readDeviceID(uint *storageType, uint *flashId, uint *flashSize,
                     QByteArray parameter = QByteArray());
    int chipReset(uint argument);
    int queryUpdateAddress(uint *address);
    int queryBufferSize(uint *size);
    int eraseBlock(uint address);
    int eraseSector(uint address);
    int erasePage(uint address);
    int eraseFlash(uint address, uint length, bool reserved, bool messages);
    int readFlash(QByteArray &data, uint address, uint length);
    int flashDataDone();
    void flashDataDoneKeepError();

    // Flash writing.
    int writeFlash(const QByteArray &data, uint address, bool fill, char fillByte);
    int writeFlashAlinged(uint address, uint unitSize, QByteArray &data);
    ushort dataChecksum(const char *data, int length, int address);

    virtual int getDataCrc16List(uint address, uint length);
    virtual int getDataCrc16(uint address, uint length, ushort *crc, uint timeoutMs);
    virtual int getFlashMaxPageSize(uint *size);
    virtual int getBufferMaxSize(uint *size);
    virtual int writeChipKey(ushort chipKey);
    virtual int readFlashBuffer(uint address, uint length, char *buffer);
    virtual int _writeFlashBuffer(uint address, uint length, const char *data);
    virtual int writeFlashBuffer(uint address, uint length, const char *data);

    // Settings (defaults as the protocol fixes them).
    void setTiming(const Timing &timing) { m_timing = timing; }
    const Timing &timing() const { return m_timing; }
    void setRetryCount(uint count) { m_retryCount = count ? count : 1; }
    uint retryCount() const { return m_retryCount; }
    void setBootAnswerWait(uint ms) { m_bootAnswerWait = ms; }
    void setBootSettleTime(uint ms) { m_bootSettleTime = ms; }
    void setWriteTimeout(uint seconds) { m_writeTimeout = seconds; }
    // A stop request, asked in the link's thread before every exchange with
    // the chip (a boot header, the loader, a command frame and each retry,
    // the zero bytes after a time-out) and before every wait for an answer.
    // Once it holds, nothing more is sent and nothing more awaited: the call
    // in progress ends with kz_result::Stopped, and so does every later one
    // that would send. The bytes of an exchange already handed to the port
    // still go out. `stop` must be safe to call while another thread makes
    // it hold (read an atomic); none by default.
    void setStopCheck(std::function<bool()> stop) { m_stopCheck = std::move(stop); }
    bool stopRequested() const { return m_stopCheck && m_stopCheck(); }
    // Called before each wait for the peer's bytes while none are waiting. A
    // test's simulated chip waits there, within a bound of its own, until it
    // has dealt with everything sent to it, so that the time its thread takes
    // on a loaded machine does not count against this link's waits. None by
    // default.
    void setPeerWait(std::function<void()> wait) { m_peerWait = std::move(wait); }

    // State, for the controller and for diagnostics.
    QString openPortName() const { return m_portName; }
    uint loaderBaudrate() const { return m_loaderBaudrate; }
    uint runBaudrate() const { return m_runBaudrate; }
    uint storageType() const { return m_storageType; }
    uint flashId() const { return m_flashId; }
    uint flashSize() const { return m_flashSize; }
    uint sectorSize() const { return m_sectorSize; }
    uint blockSize() const { return m_blockSize; }
    uint pageSize() const { return m_pageSize; }
    uint readBufferSize() const { return uint(m_readBuffer->size()); }
    const QVector<ushort> &deviceCrcList() const { return m_deviceCrcList; }
    // All zero while the link is plain.
    QByteArray linkKey() const { return QByteArray(reinterpret_cast<const char *>(m_linkKey), 4); }

    // The 21-byte boot header that pushLoader repeats during the handshake.
    QByteArray bootHeader(const QByteArray &loader, uint address, uchar firstPlainByte,
                          uchar baudCode, uchar secondPlainByte) const;

signals:
    void sendOutputMessage(QString qsMessage);
    void sendReadProgress(uint u32Progress);
    void sendWriteProgress(uint u32Progress);
    void sendDownloadProgress(uint u32Progress, QString qsProgressMessage = QString());

public slots:
    void sendOutputLineMessage(QString qsMessage);

private:
    enum class OnTimeout { Stop, RetryFirstThree, Retry, FlushAndRetry };

    // Command codes of the download loader (frame block byte 1).
    enum CommandCode : uchar {
        CmdDeviceId = 0x01, // storage type, flash id, flash size
        CmdReset = 0x02,
        CmdSwapKey = 0x03, // key exchange
        CmdUpdateAddress = 0x04, // the chip's upgrade address
        CmdBufferSize = 0x07, // the loader's receive buffer
        CmdWriteChipKey = 0x08,
        CmdEraseBlock = 0x12,
        CmdEraseSector = 0x13,
        CmdErasePage = 0x14,
        CmdWriteFlash = 0x18, // with data
        CmdReadFlash = 0x19, // data frame follows
        CmdCrcList = 0x1a, // one CRC per 4 KiB sector
        CmdCrc = 0x1b, // CRC of a range
        CmdFlashDataDone = 0x20,
    };

    // One loader command through the common procedure.
    struct Command
    {
        uchar code = 0;
        bool randomBlock = false;
        const char *codeText = nullptr;
        const char *echoText = nullptr;
        const char *statusText = nullptr;
        OnTimeout onTimeout = OnTimeout::Stop;
        bool clearKeyEachAttempt = false; // the key exchange
        bool timeoutIsSuccess = false; // reset and flash-data-done
        std::function<void(uchar *block)> parameters;
        std::function<int()> exchange; // on m_command / m_ack; empty: sendPlainCommand()
        std::function<int()> checkData; // extra test of an attempt with status 0
    };
    int runCommand(const Command &command);
    // The 16-byte command block and its 16-byte ack, nothing else.
    int sendPlainCommand();

    int sendCommand(const char *command, int commandLength, char *ack, int ackLength, char *data,
                    int dataLength, uint timeoutMs);
    int sendCommandReadData(const char *command, int commandLength, char *data, int dataLength,
                            char *ack, int ackLength);
    int sendCommandWithData(const char *command, int commandLength, const char *data,
                            int dataLength, char *ack, int ackLength);

    QByteArray buildFrame(const char *command, int commandLength);
    ushort checkValue(const void *data, int length) const;
    void scramble(char *data, int length) const;
    bool linkScrambled() const;
    // Searches buffer for an acknowledgement frame (one-byte resync); 0 when
    // found (buffer keeps the bytes after it), else Timeout or CheckFailed.
    int findAck(QByteArray &buffer, char *ack, int ackLength, QByteArray *candidate) const;
    QByteArray pollBytes(int waitMs);
    void noteWritten(qint64 bytes);
    int wireLeftMs() const;
    int writeBytes(const QByteArray &bytes, int waitMs, bool perWrite);
    int waitWritten(int waitMs, bool perWrite, qint64 total);
    bool drainKernel(int waitMs);
    void clearPort(QSerialPort::Directions directions = QSerialPort::AllDirections);
    void flushZeros();
    bool setLineRate(uint baud);
    static bool takeBootAnswer(QByteArray &buffer);
    uint progressValue() const;

    uint m_retryCount = 20;
    uchar m_command[16] = {};
    uchar m_ack[16] = {};
    uint m_bootBaudrate = 9600;
    uint m_loaderBaudrate = 100000;
    uint m_runBaudrate = 100000;
    bool m_sendLoader = true;
    uint m_checkMode = 0; // 0 CRC-16/XMODEM, 1 CRC-8
    ushort m_addressKey;
    QVector<ushort> m_deviceCrcList;
    QByteArray m_readBuffer64;
    QByteArray m_readBuffer128;
    QByteArray *m_readBuffer = nullptr;
    uchar m_syncByte = 0xFC;
    uint m_storageType = 0;
    uint m_flashId = 0;
    uint m_flashSize = 0;
    QHash<uint, uint> m_flashIdMap;
    kz_flash_geometry::Geometry m_geometry; // the last device information decoded
    uint m_flashMaxPageSize = 4096;
    uint m_sectorSize = 4096;
    uint m_blockSize = 65536;
    uint m_pageSize = 256;
    uint m_progressDone = 0;
    uint m_progressTotal = 0;
    uint u32ProgressStart = 0;
    uint u32ProgressEnd = 100;
    bool m_flashDataDone = false;
    uint m_writePieceSize = 4096;
    uint m_writeStrategy = 0;
    QList<int> m_alwaysWriteSectors;
    std::function<bool()> m_stopCheck;
    std::function<void()> m_peerWait;
    uint m_writeTimeout = 5; // seconds
    QString m_portName;
    bool m_deriveKey = false;
    uchar m_linkKey[4] = {};
    uint m_bootSettleTime = 0;
    uint m_bootAnswerWait = 300;
    Timing m_timing;
    QElapsedTimer m_wireTimer; // since the last noteWritten
    qint64 m_wireUs = 0; // wire time of the bytes written then, and of those before
};

#endif // KZ_SERIAL_PORT_H
