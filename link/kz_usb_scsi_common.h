#ifndef KZ_USB_SCSI_COMMON_H
#define KZ_USB_SCSI_COMMON_H

#include "kz_usb_scsi.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <vector>

// Vendor SCSI command set of the chip's boot ROM and download loader: device
// information, chip key, erase, flash CRC, flash read, RAM load and loader
// start, flash writing, start and reset. Every command is one 16-byte block
// (opcode, sub-command, big-endian parameters) sent through the pass-through
// layer; reply-type commands read a 16-byte answer whose bytes 0 and 1 echo
// opcode and sub-command.
//
// Results: 0 success, negative the command set's own codes, positive the
// storage layer's error codes passed through. Failures are kept in the error
// holder (code and text). Used by one thread at a time.
//
// Part sizes: a 16-bit length field of 0 means 65536 to the chip, and no longer
// range can be expressed. A CRC chunk size above 64 KiB (a flash-sized chunk
// of storage type 6, 128 KiB blocks) is therefore used as 64 KiB for write
// parts, reads and CRC queries.
class kz_usb_scsi_common : public kz_usb_scsi
{
    Q_OBJECT
public:
    explicit kz_usb_scsi_common(QObject *parent = nullptr);
    ~kz_usb_scsi_common() override;

    // "\\?\<letter>:"; -1 for a character that is no letter.
    int open(char letter);
    int open(const QString &path);

    // Result: the device's status byte (0..255).
    int chipReset(uint argument);
    int cpuRunAddr(uint address, ushort argument);
    int eraseBlock(uint address, bool bVerify);
    int eraseSector(uint address, bool bVerify);
    int erasePage(uint address, bool bVerify);
    int eraseFlash(uint address, uint length, bool bVerify, bool bMessages);
    int flashDataDone();
    // flashDataDone() that leaves the error holder as it was.
    int flashDataDoneKeepError();
    int getOnlineDevice(uint *storageType, uint *flashId, uint *flashSize,
                        QByteArray param = QByteArray());
    int readChipKey(ushort *chipKey, ushort *word2, ushort *word3);
    // length 0xFFFFFFFF: up to the end of the flash.
    int readFlash(QByteArray &data, uint address, uint length);
    int setForceEraseBeforeWrite(bool bForce);
    int readRam(uint address, uint length, char *buffer, uint retries);

    int writeFlash(const QByteArray &data, uint address, bool bFill, char fillByte);
    int writeFlashAlinged(uint address, uint unitSize, QByteArray &data);

    // Slots 1 to 12.
    virtual int readRam(uint address, uint length, char *buffer);
    virtual int writeRam(uint address, const QByteArray &data);
    virtual int writeRam(uint address, uint length, const char *data);
    virtual int runLoader(const QByteArray &loader, uint address, ushort argument);
    virtual int getFlashCrc16(uint address, uint length, ushort *crc, bool bDeviceOnly);
    virtual int getFlashMaxPageSize(uint *size);
    virtual int writeChipKey(ushort chipKey);
    virtual int readFlashBuffer(uint address, uint length, char *buffer);
    virtual int writeFlashBuffer(uint address, uint length, const char *data, uchar eraseFlag);
    virtual int writeDataDirect(quint64 address, uint length, const char *data);
    virtual int readDataDirect(quint64 address, uint length, char *buffer);
    virtual int getDataCrc16Direct(quint64 address, uint length, ushort *crc);

    // State read by callers and tests.
    uint storageType() const { return m_u32StorageType; }
    uint flashSize() const { return m_u32FlashSize; }
    uint crcChunkSize() const { return m_u32CrcChunkSize; }
    uint blockSize() const { return m_u32BlockSize; }
    bool deviceCrc() const { return m_u8DeviceCrc != 0; }
    bool crcHighByteFirst() const { return m_u8CrcByteOrder != 0; }
    uint keyWriteAnswer() const { return m_u32KeyWriteAnswer; }
    ushort cachedChipKey() const { return m_u16ChipKey; }
    uint retryCount() const { return m_u32RetryCount; }

    // Percent window of sendWriteProgress; set by the controller.
    quint32 u32ProgressStart = 0;
    quint32 u32ProgressEnd = 100;

signals:
    void sendOutputMessage(QString qsMessage);
    void sendReadProgress(quint32 u32Progress);
    void sendWriteProgress(quint32 u32Progress);
    void sendDownloadProgress(quint32 u32Progress, QString qsProgressMessage = QString());

public slots:
    void sendOutputLineMessage(QString qsMessage);

protected:
    // Clears the block, sets opcode and sub-command, and fills the reply.
    void prepare(uchar opcode, uchar sub, uchar replyFill);
    // Sends the prepared reply-type block up to `retries` times until a
    // transfer succeeds; each result is stored as the holder's code.
    int exchange(uint retries);
    // The same for the prepared read block with `length` data bytes.
    int readPrepared(char *buffer, uint length, uint address, uint retries);
    bool echoMatches() const;
    // The echo text "...[%1!=%2,%3!=%4]": reply bytes 0 and 1 against the sent ones.
    QString echoText(const QString &format) const;
    int sendRawRamWrite(uchar sub, uint address, uint length, const char *data,
                        const QString &failureText);
    // Sends the CRC query for `count` units from `start`. On a good echo stores
    // the device CRC and sets m_u8DeviceCrc; else sets the failure and clears it.
    bool queryDeviceCrc16(uint start, uint count, ushort *crc);
    int eraseUnit(uchar sub, uint unitSize, uint address, bool bVerify, const QString &echoFormat,
                  const QString &crcText);
    // Part size for reads, writes and CRC queries: the CRC chunk size, at most
    // 64 KiB (an unknown size counts as 64 KiB, 0 as 512).
    uint partLimit() const;
    int readChunk(uint offset, uint size, char *buffer);
    int writeFlashBufferOnce(uint address, uint length, const char *data, uchar eraseFlag);
    void emitWriteProgress();
    static void putBe32(uchar *p, uint value);
    static void putBe16(uchar *p, uint value);
    static uint getBe32(const uchar *p);
    static uint getLe32(const uchar *p);

    uint m_u32RetryCount = 20;
    quint8 m_u8CrcByteOrder = 1;
    uchar m_cdb[16] = {};
    uchar m_reply[16] = {};
    std::vector<char> m_scratch;
    std::vector<char> m_unitBuffer64;
    std::vector<char> m_unitBuffer128;
    std::vector<char> *m_unitBuffer = nullptr;
    uchar m_u8ReadOpcode = 0xFD;
    uchar m_u8WriteOpcode = 0xFB;
    uchar m_u8ControlOpcode = 0xFC;
    uint m_u32StorageType = 0;
    uint m_u32FlashId = 0;
    uint m_u32FlashSize = 0;
    ushort m_u16ChipKey = 0;
    ushort m_u16ChipKeyWord2 = 0;
    ushort m_u16ChipKeyWord3 = 0;
    QHash<uint, uint> m_flashIdRemap;
    bool m_bFlashIdRemapped = false;
    uint m_u32ReportedFlashId = 0;
    quint64 m_u64StorageCapacity = 0;
    uint m_u32UnitCount = 0;
    uint m_u32UnitSize = 0;
    uint m_u32CrcChunkSize = 0xFFFFFFFF;
    uint m_u32SectorSize = 4096;
    uint m_u32BlockSize = 65536;
    uint m_u32PageSize = 256;
    quint8 m_u8DeviceCrc = 0;
    quint32 m_u32BytesDone = 0;
    quint32 m_u32BytesTotal = 0;
    quint32 m_u32BytesWritten = 0;
    uint m_u32VerifyErase = 1;
    uint m_u32ForceErase = 1;
    uint m_u32SkipEqual = 1;
    uint m_u32VerifyAfterWrite = 1;
    quint8 m_u8PendingBootErase = 0;
    uint m_u32BootEraseLimit = 0;
    uint m_u32KeyWriteAnswer = 0xFFFFFFFF;
    uint m_u32FlashDataDoneEnable = 0;
    quint8 m_u8HeadLast = 1;
};

#endif // KZ_USB_SCSI_COMMON_H
