// USB link, RAM layer: RAM reads and writes, the verified RAM load and the
// loader start. Builds on the command layer (kz_usb_scsi_common.cpp).
#include "kz_usb_scsi_common.h"

#include "kz_result.h"
#include "kz_trace.h"

#include <algorithm>
#include <cstring>

// The command gets exactly retries attempts; the overload below uses m_u32RetryCount.
int kz_usb_scsi_common::readRam(uint address, uint length, char *buffer, uint retries)
{
    static const char fn[] = "kz_usb_scsi_common::readRam";
    KZ_TRACE_ENTER(fn);
    Command c = dataIn(SubReadRam, address, length, buffer, length, 0);
    c.attempts = retries;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}

int kz_usb_scsi_common::readRam(uint address, uint length, char *buffer)
{
    return readRam(address, length, buffer, m_u32RetryCount);
}

int kz_usb_scsi_common::sendRawRamWrite(SubCommand sub, uint address, uint length, const char *data,
                                        const char *failureText, const QMetaObject *texts)
{
    // A data-out command with no CRC byte order or erase flag; the failure text is formatted with
    // the error code.
    Command c = dataOut(sub, address, length, data, length, 0, false, 0);
    c.transferText = failureText;
    c.transferArgs = TransferArgs::Code;
    c.texts = texts;
    return runCommand(c);
}

int kz_usb_scsi_common::writeRam(uint address, uint length, const char *data)
{
    static const char fn[] = "kz_usb_scsi_common::writeRam";
    KZ_TRACE_ENTER(fn);
    KZ_TRACE_RETURN_INT(fn,
                        sendRawRamWrite(SubWriteRam, address, length, data,
                                        QT_TR_NOOP("ERROR: Failed to write data to RAM, "
                                                   "error code=%1"),
                                        &staticMetaObject));
}

// Loads data into RAM in 512-byte commands, then checks it by reading back. The data is
// zero-padded to a multiple of 512, so 1000 bytes go as 1024. The first pass stops at a failed
// write without keeping its code, and the read-back pass decides the result.
int kz_usb_scsi_common::writeRam(uint address, const QByteArray &data)
{
    static const char fn[] = "kz_usb_scsi_common::writeRam";
    KZ_TRACE_ENTER(fn);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::InvalidArgument));
    QByteArray image = data;
    if (image.size() % 512)
        image.append(QByteArray(512 - image.size() % 512, '\0'));
    const uint size = uint(image.size());

    for (uint offset = 0; offset < size; offset += 512)
        if (writeRam(address + offset, 512, image.constData() + offset) != 0)
            break;

    bool rewriteUsed = false;
    uint offset = 0;
    uint part = 512;
    int rc = 0;
    // A failed read halves the part (512, 256, … 1) until a read succeeds or the part reaches 0,
    // and after a rewrite it ends the loop. A mismatch gets one rewrite for the whole call; a
    // second one gives WriteFailed. The part returns to 512 at the next 512-byte boundary.
    while (offset < size) {
        const uint length = std::min(part, size - offset);
        // 512 bytes is the most one read can fill.
        memset(m_scratch.data(), 0, 512);
        rc = readRam(address + offset, length, m_scratch.data());
        if (rc != 0) {
            if (rewriteUsed)
                break;
            part = length / 2;
            if (part == 0)
                break;
            continue;
        }
        if (memcmp(m_scratch.data(), image.constData() + offset, length) != 0) {
            if (rewriteUsed) {
                rc = setErrorCode(kz_result::WriteFailed);
                break;
            }
            rewriteUsed = true;
            rc = writeRam(address + offset, length, image.constData() + offset);
            if (rc != 0)
                break;
            continue;
        }
        offset += length;
        if (part < 512 && offset % 512 == 0)
            part = 512;
    }
    KZ_TRACE_RETURN_INT(fn, rc);
}

// Loads the loader with the verified writeRam, then starts it at the same address with argument.
int kz_usb_scsi_common::runLoader(const QByteArray &loader, uint address, ushort argument)
{
    static const char fn[] = "kz_usb_scsi_common::runLoader";
    KZ_TRACE_ENTER(fn);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::DeviceNotOpen, tr("ERROR: Device is not opened")));
    int rc = writeRam(address, loader);
    if (rc != 0) {
        setError(rc,
                 tr("ERROR: Failed to download loader to device(%1), error code=%2")
                     .arg(getOpenDeviceName())
                     .arg(rc));
    } else {
        rc = cpuRunAddr(address, argument);
        if (rc != 0)
            setError(rc,
                     tr("ERROR: Failed to start loader on device(%1), error code:%2")
                         .arg(getOpenDeviceName())
                         .arg(rc));
    }
    // Reset whatever the outcome, so writeDataDirect refuses until the storage type is set to 2
    // again.
    m_u32StorageType = 0;
    KZ_TRACE_RETURN_INT(fn, rc);
}
