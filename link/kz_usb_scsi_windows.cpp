/*
 * Passes SCSI commands to a USB storage device on Windows through a kz_storage_handle. open
 * resolves a display name and replaces any earlier handle. read, write and ioctl all go into
 * transfer, which prepares the command block in plain, cipher-keyed or CRC mode and calls
 * passThrough. Outgoing data is encoded in a copy, and incoming data is decoded in place. The
 * internal name comes from the storage property descriptor and is cached until the handle closes.
 */
#include "kz_usb_scsi_windows.h"

#include "kz_aes_cipher.h"
#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_storage.h"
#include "kz_storage_handle.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <QCoreApplication>
#include <QThread>

#include <cstring>
#include <vector>

namespace {

QString layerText(const char *text)
{
    return QCoreApplication::translate("kz_usb_scsi_windows", text);
}

// NUL-terminated text at offset, read only inside the buffer.
QByteArray textAt(const QByteArray &data, quint32 offset)
{
    // An offset past the end gives an empty array, and no NUL gives the rest of the buffer: 20
    // bytes at offset 15 yield 5.
    if (offset >= quint32(data.size()))
        return QByteArray();
    const char *start = data.constData() + offset;
    const size_t room = size_t(data.size()) - offset;
    const void *nul = memchr(start, 0, room);
    return QByteArray(start, int(nul ? static_cast<const char *>(nul) - start : room));
}

} // namespace

// The object owns the cipher and deletes it in the destructor, after the handle is closed.
kz_usb_scsi_windows::kz_usb_scsi_windows()
    : m_cipher(new kz_aes_cipher)
{
}

kz_usb_scsi_windows::~kz_usb_scsi_windows()
{
    close();
    delete m_cipher;
}

int kz_usb_scsi_windows::open(const QString &path)
{
    static const char fn[] = "kz_usb_scsi_windows::open";
    KZ_TRACE_ENTER(fn);
    // Set before the open is tried, so a failed open still replaces the display name.
    m_qsDeviceName = kz_storage::displayName(path);
    std::unique_ptr<kz_storage_handle> handle = kz_storage::createFile(path);
    if (!handle) {
        m_i32LastResult = kz_storage::lastError();
        KZ_TRACE_RETURN_INT(fn, m_i32LastResult);
    }
    for (char letter = 'Z'; letter >= 'A'; --letter) {
        QString device = kz_storage::queryDosDevice(QChar(letter));
        if (device.isEmpty())
            continue;
        device.replace(QStringLiteral("\\Device\\"), QStringLiteral("\\\\?\\"));
        if (device == path) {
            m_qsDeviceName.prepend(QStringLiteral("%1:").arg(QChar(letter)));
            break;
        }
    }
    // The earlier handle is closed only once the new one is open. This also drops the cached
    // internal name, and the NotOpen result when nothing was open is ignored.
    close();
    m_handle = std::move(handle);
    KZ_TRACE_RETURN_INT(fn, 0);
}

int kz_usb_scsi_windows::close()
{
    static const char fn[] = "kz_usb_scsi_windows::close";
    KZ_TRACE_ENTER(fn);
    if (!m_handle)
        KZ_TRACE_RETURN_INT(fn, kz_result::NotOpen);
    kz_storage::closeHandle(m_handle);
    m_handle.reset();
    m_qsInternalName.clear();
    KZ_TRACE_RETURN_INT(fn, 0);
}

bool kz_usb_scsi_windows::isOpen() const
{
    return m_handle != nullptr;
}

int kz_usb_scsi_windows::queryInternalName(QString &name, bool refresh)
{
    static const char fn[] = "kz_usb_scsi_windows::queryInternalName";
    KZ_TRACE_ENTER(fn);
    if (!isOpen()) {
        m_i32LastResult = kz_result::NotOpen;
        setErrorMessage(layerText("ERROR: Device is not opened"));
        KZ_TRACE_RETURN_INT(fn, kz_result::NotOpen);
    }
    // A name cached by an earlier success is returned unless refresh is set; only a successful
    // lookup replaces the cache.
    if (!refresh && !m_qsInternalName.isEmpty()) {
        name = m_qsInternalName;
        KZ_TRACE_RETURN_INT(fn, 0);
    }
    kz_storage_handle::Descriptor descriptor;
    const int rc = queryWithRetries(
        [this](kz_storage_handle::Descriptor &d) { return m_handle->queryProperty(d); },
        descriptor);
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn, rc);
    QString result;
    const int named = nameFromDescriptor(descriptor, result);
    if (named != 0)
        KZ_TRACE_RETURN_INT(fn, named);
    m_qsInternalName = result;
    name = result;
    KZ_TRACE_RETURN_INT(fn, 0);
}

int kz_usb_scsi_windows::probeInternalName(char letter, QString &name)
{
    static const char fn[] = "kz_usb_scsi_windows::probeInternalName";
    KZ_TRACE_ENTER(fn);
    // This fresh object has no handle, so the descriptor is looked up by drive letter, not through
    // an open device.
    kz_usb_scsi_windows settings; // the not-ready retry count and wait
    kz_storage_handle::Descriptor descriptor;
    const QChar c = QChar::fromLatin1(letter);
    const int rc = settings.queryWithRetries(
        [c](kz_storage_handle::Descriptor &d) { return kz_storage::queryDescriptor(c, d); },
        descriptor);
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn, rc);
    KZ_TRACE_RETURN_INT(fn, nameFromDescriptor(descriptor, name));
}

int kz_usb_scsi_windows::queryWithRetries(
    const std::function<int(kz_storage_handle::Descriptor &)> &query,
    kz_storage_handle::Descriptor &descriptor) const
{
    // Repeats the query while it reports not ready, up to m_u32QueryRetryCount times, sleeping
    // only between attempts: a count of 3 gives at most 3 queries and 2 waits. With a count of 0
    // no query runs and ErrorNotReady is returned.
    int rc = kz_storage::ErrorNotReady;
    for (uint attempt = 0; attempt < m_u32QueryRetryCount; ++attempt) {
        rc = query(descriptor);
        if (rc != kz_storage::ErrorNotReady)
            break;
        if (attempt + 1 < m_u32QueryRetryCount)
            QThread::msleep(ulong(m_iNotReadyWaitMs));
    }
    return rc;
}

int kz_usb_scsi_windows::nameFromDescriptor(const kz_storage_handle::Descriptor &descriptor,
                                            QString &name)
{
    if (descriptor.busType != kz_storage_handle::BusTypeUsb)
        return kz_result::NotUsb;
    // An offset of 0 points at the descriptor header itself: no text.
    QByteArray text;
    if (descriptor.vendorIdOffset != 0) {
        text = textAt(descriptor.data, descriptor.vendorIdOffset);
        // The text 9 bytes past the vendor ID offset is appended. All spaces are removed, so
        // padded fields join into one string, and an empty result gives NoInternalName.
        text += textAt(descriptor.data, descriptor.vendorIdOffset + 9);
    }
    QString result = QString::fromLatin1(text);
    result.remove(QLatin1Char(' '));
    if (result.isEmpty())
        return kz_result::NoInternalName;
    name = result;
    return 0;
}

kz_storage_handle::Identity kz_usb_scsi_windows::deviceIdentity() const
{
    return m_handle ? m_handle->identity() : kz_storage_handle::Identity();
}

int kz_usb_scsi_windows::lockDevice()
{
    static const char fn[] = "kz_usb_scsi_windows::lockDevice";
    KZ_TRACE_ENTER(fn);
    if (!m_handle)
        KZ_TRACE_RETURN_INT(fn, kz_result::NotOpen);
    KZ_TRACE_RETURN_INT(fn, m_handle->lock());
}

void kz_usb_scsi_windows::unlockDevice()
{
    if (m_handle)
        m_handle->unlock();
}

void kz_usb_scsi_windows::traceRequest(const char *fn, int rc) const
{
    const kz_storage_handle::ScsiRequest &r = m_lastRequest;
    // Traces only when tracing is on and the result, SCSI status or residue is nonzero.
    if (!g_trace.isTraceEnabled() || (rc == 0 && r.scsiStatus == 0 && r.resid == 0))
        return;
    g_trace.traceText(QStringLiteral("%1: command %2.%3 result %4, status 0x%5, host 0x%6, "
                                     "driver 0x%7, sense %8/%9/%10, resid %11 of %12")
                          .arg(QLatin1String(fn))
                          .arg(r.cdb[0], 2, 16, QLatin1Char('0'))
                          .arg(r.cdb[1], 2, 16, QLatin1Char('0'))
                          .arg(rc)
                          .arg(r.scsiStatus, 2, 16, QLatin1Char('0'))
                          .arg(r.hostStatus, 2, 16, QLatin1Char('0'))
                          .arg(r.driverStatus, 2, 16, QLatin1Char('0'))
                          .arg(r.senseKey, 2, 16, QLatin1Char('0'))
                          .arg(r.asc, 2, 16, QLatin1Char('0'))
                          .arg(r.ascq, 2, 16, QLatin1Char('0'))
                          .arg(r.resid)
                          .arg(r.length));
}

int kz_usb_scsi_windows::invalidCommand()
{
    m_i32LastResult = kz_result::InvalidCommand;
    setErrorMessage(layerText("ERROR: Invalid command"));
    return kz_result::InvalidCommand;
}

int kz_usb_scsi_windows::transfer(const char *fn, uchar *cdb, int cdbLength, uchar *buffer,
                                  uint length, uint address, bool dataIn, int *transferred)
{
    KZ_TRACE_ENTER(fn);
    // Cleared so that a call stopping before passThrough leaves no earlier request in
    // m_lastRequest.
    m_lastRequest = kz_storage_handle::ScsiRequest();
    if (!isOpen()) {
        m_i32LastResult = kz_result::NotOpen;
        setErrorMessage(layerText("ERROR: Device is not opened"));
        KZ_TRACE_RETURN_INT(fn, kz_result::NotOpen);
    }
    if (cdbLength < 0 || cdbLength > 16)
        KZ_TRACE_RETURN_INT(fn, invalidCommand());

    kz_storage_handle::ScsiRequest request;
    request.cdbLength = quint8(cdbLength);
    request.direction = dataIn ? kz_storage_handle::DataIn : kz_storage_handle::DataOut;
    request.length = length;
    request.timeoutSeconds = m_u32Timeout;
    request.buffer = buffer;
    std::vector<uchar> dataCopy;
    // A keyed cipher takes precedence over CRC encode mode. The m_crcEncodeKey encoding in CRC
    // mode runs only when that key differs from m_referenceKey.
    const bool keyed = m_cipher->isKeyed();
    const bool xorKey = memcmp(m_crcEncodeKey, m_referenceKey, sizeof(m_crcEncodeKey)) != 0;

    // Plain mode edits the caller's block in place. A set override byte goes into the
    // second-to-last byte, and a zero last byte is replaced by a random one.
    if (!m_u8CrcEncodeMode && !keyed) {
        if (cdbLength != 0) {
            if (m_u8OverrideByte != 0xFF && cdbLength >= 2)
                cdb[cdbLength - 2] = m_u8OverrideByte;
            if (cdb[cdbLength - 1] == 0)
                cdb[cdbLength - 1] = uchar(kz_util::rand() & 0xFF);
        }
        memcpy(request.cdb, cdb, size_t(cdbLength));
    } else if (keyed) {
        // Keyed mode needs a 16-byte block ending in zero. Only the request's copy of the block is
        // encoded, and outgoing data is encrypted with address into a private copy, so the caller
        // keeps plain data.
        if (cdbLength != 16 || cdb[15] != 0)
            KZ_TRACE_RETURN_INT(fn, invalidCommand());
        memcpy(request.cdb, cdb, 16);
        m_cipher->encodeCommand(request.cdb, 16);
        if (!dataIn && length) {
            dataCopy.assign(buffer, buffer + length);
            const int rc = m_cipher->encrypt(dataCopy.data(), length, address);
            if (rc != 0) {
                m_i32LastResult = rc;
                KZ_TRACE_RETURN_INT(fn, rc);
            }
            request.buffer = dataCopy.data();
        }
    } else {
        // CRC mode needs a 16-byte block that is zero from byte 11 (data-out) or 12 (data-in) on.
        // A CRC-16 of bytes 0–11 goes into 12–13 high byte first, then bytes 2–13 are encoded if
        // the key applies. A CRC-16 of bytes 0–13 fills 14–15, high byte first for data-in and low
        // byte first for data-out.
        const int firstZero = dataIn ? 12 : 11;
        bool ok = cdbLength == 16;
        for (int i = firstZero; ok && i < 16; ++i)
            ok = cdb[i] == 0;
        if (!ok)
            KZ_TRACE_RETURN_INT(fn, invalidCommand());
        uchar *c = request.cdb;
        memcpy(c, cdb, 16);
        const quint16 crc1 = kz_util::crc16(c, 12);
        c[12] = uchar(crc1 >> 8);
        c[13] = uchar(crc1);
        if (xorKey)
            kz_crypto::usb_scsi_crc_encode(m_crcEncodeKey, c + 2, 12);
        const quint16 crc2 = kz_util::crc16(c, 14);
        c[14] = uchar(dataIn ? crc2 >> 8 : crc2);
        c[15] = uchar(dataIn ? crc2 : crc2 >> 8);
        if (!dataIn && length && xorKey) {
            dataCopy.assign(buffer, buffer + length);
            kz_crypto::usb_scsi_crc_encode(m_crcEncodeKey, dataCopy.data(), length);
            request.buffer = dataCopy.data();
        }
    }

    const int rc = m_handle->passThrough(request);
    // Kept for traceRequest without the buffer pointer, which may point at the local copy.
    m_lastRequest = request;
    m_lastRequest.buffer = nullptr;
    traceRequest(fn, rc);
    if (rc != 0) {
        m_i32LastResult = rc;
        KZ_TRACE_RETURN_INT(fn, rc);
    }
    m_i32LastResult = 0;
    // Incoming data is decrypted or decoded in place over the full requested length.
    if (dataIn) {
        if (transferred)
            *transferred = int(request.transferred);
        if (keyed) {
            const int drc = m_cipher->decrypt(buffer, length, address);
            if (drc != 0) {
                m_i32LastResult = drc;
                KZ_TRACE_RETURN_INT(fn, drc);
            }
        } else if (m_u8CrcEncodeMode && xorKey) {
            kz_crypto::usb_scsi_crc_encode(m_crcEncodeKey, buffer, length);
        }
    }
    KZ_TRACE_RETURN_INT(fn, m_i32LastResult);
}

int kz_usb_scsi_windows::read(uchar *cdb, int cdbLength, uchar *buffer, uint length, uint address,
                              int *transferred)
{
    return transfer("kz_usb_scsi_windows::read", cdb, cdbLength, buffer, length, address, true,
                    transferred);
}

int kz_usb_scsi_windows::write(uchar *cdb, int cdbLength, const uchar *data, uint length,
                               uint address)
{
    // The data-out phase only reads the buffer; copies are made where a mode
    // changes the data.
    return transfer("kz_usb_scsi_windows::write", cdb, cdbLength, const_cast<uchar *>(data), length,
                    address, false, nullptr);
}

int kz_usb_scsi_windows::ioctl(uchar *cdb, int cdbLength, uchar *buffer, uint length, uint address)
{
    // Runs as a data-in transfer that reports no transferred count.
    return transfer("kz_usb_scsi_windows::ioctl", cdb, cdbLength, buffer, length, address, true,
                    nullptr);
}
