#ifndef KZ_USB_SCSI_COMMON_H
#define KZ_USB_SCSI_COMMON_H

#include "kz_flash_geometry.h"
#include "kz_usb_scsi.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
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
    // Opcodes (command block byte 0).
    enum Opcode : uchar {
        OpRead = 0xFD, // data from the device
        OpWrite = 0xFB, // data to the device, erase, start
        OpControl = 0xFC, // queries and control, 16-byte reply
    };
    // Sub-commands (command block byte 1), with the opcode each goes with.
    enum SubCommand : uchar {
        SubEraseBlock = 0x00, // WRITE: erase one block
        SubEraseSector = 0x01, // WRITE: erase one 4 KiB sector
        SubWriteFlash = 0x04, // WRITE: flash data out
        SubReadFlash = 0x05, // READ: flash data in
        SubWriteRam = 0x06, // WRITE: RAM data out
        SubReadRam = 0x07, // READ: RAM data in
        SubRunAddress = 0x08, // WRITE: start the code at an address
        SubReadChipKey = 0x09, // CONTROL: the three scrambled key words
        SubDeviceInfo = 0x0A, // CONTROL: storage device code, flash id, unit size
        SubChipReset = 0x0C, // CONTROL: reset; reply byte 2 is the status
        SubWriteChipKey = 0x12, // CONTROL: write the chip key
        SubFlashCrc = 0x13, // CONTROL: CRC-16 of a flash range
        SubCrcChunkSize = 0x14, // CONTROL: largest range the device computes a CRC of
        SubFlashDataDone = 0x17, // CONTROL: end of the flash data
        SubWriteRamZy66 = 0x31, // WRITE: RAM data out, zy66 boot ROM
        SubErasePage = 0x42, // WRITE: erase one 256-byte page
    };

    explicit kz_usb_scsi_common(QObject *parent = nullptr);
    ~kz_usb_scsi_common() override;

    // "\\?\<letter>:"; kz_result::InvalidArgument for a character that is no letter.
    int open(char letter);
    int open(const QString &path);

    // Result: the device's status byte (0..255). A time-out ends the attempts
    // at once (kz_result::Timeout, no text), as in getOnlineDevice().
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
    // A stop request the command procedure checks before every command; once
    // it is set, every command fails with kz_result::Stopped without being
    // sent. The flag belongs to the caller and must outlive this object.
    void setStopFlag(const std::atomic<bool> *stop) { m_pStop = stop; }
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
    // How a command's failure text takes its arguments. Transfer texts: the
    // device name and the code, the code alone, or none. Echo texts: reply
    // bytes 0 and 1 each beside the byte sent ("[%1!=%2,%3!=%4]", decimal),
    // or reply bytes 0 and 1 alone, in decimal ten columns wide or in
    // hexadecimal.
    enum class TransferArgs { DeviceAndCode, Code, None };
    enum class EchoArgs { ReplyAndSent, ReplyDecimal10, ReplyHex };
    enum class Phase { Reply, DataIn, DataOut };
    static constexpr uint UseRetryCount = 0xFFFFFFFF;

    // One command of the set, sent by runCommand: the block is built once
    // (zeros, opcode, sub-command, parameters), the reply pre-filled, and the
    // block sent up to `attempts` times until a transfer succeeds, each
    // result stored as the holder's code. A transfer that the device answers
    // with UNIT ATTENTION (after a reset or re-attachment) is sent once more
    // within those attempts. A data-in transfer that delivers fewer bytes
    // than asked for counts as failed with kz_result::ShortRead (the 16-byte
    // replies may come short: they keep their pre-fill). A reply-type command
    // then checks that the reply echoes opcode and sub-command. A stop
    // request ends the procedure before the next transfer.
    struct Command
    {
        uchar opcode = OpControl;
        SubCommand sub = SubEraseBlock;
        std::function<void(uchar *block)> parameters;
        // Reply: the 16-byte answer into m_reply. DataIn / DataOut: `length`
        // bytes into `in` or from `out`, `dataAddress` passed to the
        // pass-through layer (the flash address for flash data, else 0).
        Phase phase = Phase::Reply;
        uchar replyFill = 0xFF; // m_reply is filled before every command
        char *in = nullptr;
        const char *out = nullptr;
        uint length = 0;
        uint dataAddress = 0;
        uint attempts = UseRetryCount;
        // FB.04 to a flash that needs it: every successful transfer is sent
        // once more and the second result counts.
        bool sendTwice = false;
        // A time-out (kz_result::Timeout) ends the attempts and is returned without a text.
        bool stopOnTimeout = false;
        bool checkEcho = true; // Phase::Reply only
        // Failure texts (untranslated; null: only the code is stored),
        // translated in the context of `texts` (this class when null).
        const char *transferText = nullptr;
        TransferArgs transferArgs = TransferArgs::DeviceAndCode;
        const char *echoText = nullptr;
        EchoArgs echoArgs = EchoArgs::ReplyAndSent;
        const QMetaObject *texts = nullptr;
    };
    // 0, the last transfer's code, or kz_result::WrongEcho; a failure sets
    // the command's text with the code.
    int runCommand(const Command &command);
    // A READ command of `length` bytes into buffer, and a WRITE command of
    // `length` bytes of data with the data's CRC-16 in bytes 9 and 10 (high
    // byte first or low byte first) and the erase flag in byte 11; address
    // and length fields as given.
    Command dataIn(SubCommand sub, uint blockAddress, uint blockLength, char *buffer, uint length,
                   uint dataAddress) const;
    Command dataOut(SubCommand sub, uint blockAddress, uint blockLength, const char *data,
                    uint length, uint dataAddress, bool crcHighFirst, uchar eraseFlag) const;
    int transferOnce(const Command &command);
    QString commandText(const Command &command, const char *text) const;
    bool echoMatches() const;
    // The echo text "...[%1!=%2,%3!=%4]": reply bytes 0 and 1 against the sent ones.
    QString echoText(const QString &format) const;

    // FB.06 / FB.31: one raw RAM write with the data's CRC low byte first.
    int sendRawRamWrite(SubCommand sub, uint address, uint length, const char *data,
                        const char *failureText, const QMetaObject *texts);
    // Sends the CRC query for `count` units from `start`. On a good echo stores
    // the device CRC and sets m_u8DeviceCrc; else sets the failure and clears it.
    bool queryDeviceCrc16(uint start, uint count, ushort *crc);
    int eraseUnit(SubCommand sub, uint unitSize, uint address, bool bVerify, const char *echoFormat,
                  const char *crcText);
    // A flash read (FD.05) with its failure text; with the device-CRC flag
    // set the device's CRC of the range (from deviceCrc) must match the data.
    int readFlashData(Command command, const std::function<int(ushort *)> &deviceCrc);
    // Part size for reads, writes and CRC queries: the CRC chunk size, at most
    // 64 KiB (an unknown size counts as 64 KiB, 0 as 512).
    uint partLimit() const;
    int readChunk(uint offset, uint size, char *buffer);
    int writeFlashBufferOnce(uint address, uint length, const char *data, uchar eraseFlag);
    void emitWriteProgress();

    // The steps of writeFlashAlinged for one unit of parts of `part` bytes.
    // Whether the unit must be written: not when every part's device CRC
    // equals the data's (a differing CRC stores CheckFailed, so the erase
    // step erases the unit). The device CRCs it obtained stay in m_unitCrcs.
    bool unitNeedsWrite(uint unitAddress, uint unitSize, uint part, const char *data);
    // Whether every part reads blank (its device CRC is blank_crc16 of the
    // part size): the parts unitNeedsWrite asked are taken from m_unitCrcs,
    // the others asked now; a failed query counts as not blank.
    bool unitReadsBlank(uint unitAddress, uint unitSize, uint part);
    // Erases the unit when erasing is forced or the last check failed. After
    // the comparison (compared), a unit that only differed and reads blank
    // is not erased: the verification erases and rewrites one that was not.
    int eraseUnitForWrite(uint unitAddress, uint unitSize, uint part, bool compared);
    // Writes the parts from the last to the first; the first failure ends it.
    int writeUnit(uint unitAddress, uint unitSize, uint part, const char *data);
    // Checks the written parts against the data. Again: write the unit once
    // more (counted in retries); Failed: *code ends the write.
    enum class Verify { Done, Again, Failed };
    Verify verifyUnit(uint unitAddress, uint unitSize, uint part, const char *data, uint &retries,
                      int *code);

    uint m_u32RetryCount = 20;
    quint8 m_u8CrcByteOrder = 1;
    uchar m_cdb[16] = {};
    uchar m_reply[16] = {};
    std::vector<char> m_scratch;
    std::vector<ushort> m_unitCrcs;
    std::vector<char> m_unitBuffer64;
    std::vector<char> m_unitBuffer128;
    std::vector<char> *m_unitBuffer = nullptr;
    uchar m_u8ReadOpcode = OpRead;
    uchar m_u8WriteOpcode = OpWrite;
    uchar m_u8ControlOpcode = OpControl;
    uint m_u32StorageType = 0;
    uint m_u32FlashId = 0;
    uint m_u32FlashSize = 0;
    ushort m_u16ChipKey = 0;
    ushort m_u16ChipKeyWord2 = 0;
    ushort m_u16ChipKeyWord3 = 0;
    QHash<uint, uint> m_flashIdRemap;
    // The last device information decoded: with the remap and, for a storage
    // of units, unit count and capacity.
    kz_flash_geometry::Geometry m_geometry;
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
    const std::atomic<bool> *m_pStop = nullptr;
};

#endif // KZ_USB_SCSI_COMMON_H
