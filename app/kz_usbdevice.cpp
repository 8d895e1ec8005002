#include "kz_usbdevice.h"

#include "kz_chip_catalogue.h"
#include "kz_download_texts.h"
#include "kz_format_flash_filesystem.h"
#include "kz_format_loader.h"
#include "kz_log.h"
#include "kz_platform.h"
#include "kz_result.h"
#include "kz_storage.h"
#include "kz_string.h"
#include "kz_trace.h"
#include "kz_usb_scsi_common.h"
#include "kz_worker_queue.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

namespace {

const quint32 kSectorSize = 4096;
// The erase reports 0 to just below 50 %, the write 50 to 100 %.
const quint32 kEraseShare = 50;
const quint32 kWriteEnd = 100;
// In the identification text: the chip runs its boot ROM and needs the loader.
const char *const kBootRomName = "uboot1.00";
// The start command's argument for the loader.
const ushort kLoaderStartArgument = 4;
const char kFillByte = char(0xFF);

// Result texts of a download, one per outcome, as GB2312 bytes.
enum Text {
    TextSuccess,
    TextNoDevice,
    TextNoChipType,
    TextNoDescription,
    TextNoStart,
    TextNoInformation,
    TextFlashTooSmall,
    TextNoKey,
    TextKeyMismatch,
    TextEraseFailed,
    TextWriteFailed,
    TextNoReadAccess,
    TextCommandRefused,
    TextDeviceBusy,
    TextNoGenericNode,
    TextNoGenericAccess,
};

const char *const kTexts[] = {
    kz_download_texts::kSuccess,
    kz_download_texts::kNoDevice,
    // "错误: 未选择固件，无法确定芯片型号。"
    "\xB4\xED\xCE\xF3: \xCE\xB4\xD1\xA1\xD4\xF1\xB9\xCC\xBC\xFE\xA3\xAC\xCE\xDE\xB7\xA8\xC8\xB7\xB6"
    "\xA8\xD0\xBE\xC6\xAC\xD0\xCD\xBA\xC5\xA1\xA3",
    // "错误: 无法获取设备描述，请确认设备正常。"
    "\xB4\xED\xCE\xF3: \xCE\xDE\xB7\xA8\xBB\xF1\xC8\xA1\xC9\xE8\xB1\xB8\xC3\xE8\xCA\xF6\xA3\xAC\xC7"
    "\xEB\xC8\xB7\xC8\xCF\xC9\xE8\xB1\xB8\xD5\xFD\xB3\xA3\xA1\xA3",
    // "错误: 无法启动设备，请确认芯片型号和设备匹配。"
    "\xB4\xED\xCE\xF3: \xCE\xDE\xB7\xA8\xC6\xF4\xB6\xAF\xC9\xE8\xB1\xB8\xA3\xAC\xC7\xEB\xC8\xB7\xC8"
    "\xCF\xD0\xBE\xC6\xAC\xD0\xCD\xBA\xC5\xBA\xCD\xC9\xE8\xB1\xB8\xC6\xA5\xC5\xE4\xA1\xA3",
    kz_download_texts::kNoInformation,
    kz_download_texts::kFlashTooSmall,
    // "错误: 获取设备KEY失败，请确认设备正常。"
    "\xB4\xED\xCE\xF3: "
    "\xBB\xF1\xC8\xA1\xC9\xE8\xB1\xB8KEY\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xC8\xB7\xC8"
    "\xCF\xC9\xE8\xB1\xB8\xD5\xFD\xB3\xA3\xA1\xA3",
    // "错误: 固件和样机KEY不匹配，请选择正确的固件"
    "\xB4\xED\xCE\xF3: "
    "\xB9\xCC\xBC\xFE\xBA\xCD\xD1\xF9\xBB\xFAKEY\xB2\xBB\xC6\xA5\xC5\xE4\xA3\xAC\xC7"
    "\xEB\xD1\xA1\xD4\xF1\xD5\xFD\xC8\xB7\xB5\xC4\xB9\xCC\xBC\xFE",
    // "错误: 擦除FLASH失败，请重试"
    "\xB4\xED\xCE\xF3: \xB2\xC1\xB3\xFD"
    "FLASH\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xD6\xD8\xCA\xD4",
    // "错误: 下载失败，错误号=%1"
    "\xB4\xED\xCE\xF3: \xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC\xA3\xAC\xB4\xED\xCE\xF3\xBA\xC5=%1",
    // "错误: 无权读取设备%1。请按README“Access to USB chips”为芯片安装udev规则（TAG+="uaccess"），
    // 执行udevadm control --reload后重新插拔设备。"
    "\xB4\xED\xCE\xF3: "
    "\xCE\xDE\xC8\xA8\xB6\xC1\xC8\xA1\xC9\xE8\xB1\xB8%1\xA1\xA3\xC7\xEB\xB0\xB4README\xA1\xB0"
    "Access to USB "
    "chips\xA1\xB1\xCE\xAA\xD0\xBE\xC6\xAC\xB0\xB2\xD7\xB0udev\xB9\xE6\xD4\xF2\xA3\xA8TAG+="
    "\"uaccess\"\xA3\xA9\xA3\xAC\xD6\xB4\xD0\xD0udevadm control "
    "--reload\xBA\xF3\xD6\xD8\xD0\xC2\xB2\xE5"
    "\xB0\xCE\xC9\xE8\xB1\xB8\xA1\xA3",
    // "错误: 系统拒绝了发往设备%1的厂商命令。请参阅README“Access to USB chips”。"
    "\xB4\xED\xCE\xF3: "
    "\xCF\xB5\xCD\xB3\xBE\xDC\xBE\xF8\xC1\xCB\xB7\xA2\xCD\xF9\xC9\xE8\xB1\xB8%"
    "1\xB5\xC4\xB3\xA7\xC9\xCC\xC3\xFC\xC1\xEE\xA1\xA3\xC7\xEB\xB2\xCE\xD4\xC4README\xA1\xB0"
    "Access to USB chips\xA1\xB1\xA1\xA3",
    // "错误: 设备%1正被其他程序使用，请稍后重试。"
    "\xB4\xED\xCE\xF3: "
    "\xC9\xE8\xB1\xB8%1\xD5\xFD\xB1\xBB\xC6\xE4\xCB\xFB\xB3\xCC\xD0\xF2\xCA\xB9\xD3\xC3\xA3\xAC"
    "\xC7\xEB\xC9\xD4\xBA\xF3\xD6\xD8\xCA\xD4\xA1\xA3",
    // "错误: 设备%1没有SCSI通用节点（sg驱动未加载）。请按README“Access to USB chips”执行sudo
    // modprobe sg后重新插拔设备。"
    "\xB4\xED\xCE\xF3: "
    "\xC9\xE8\xB1\xB8%"
    "1\xC3\xBB\xD3\xD0SCSI\xCD\xA8\xD3\xC3\xBD\xDA\xB5\xE3\xA3\xA8sg\xC7\xFD\xB6\xAF\xCE\xB4\xBC"
    "\xD3\xD4\xD8\xA3\xA9\xA1\xA3\xC7\xEB\xB0\xB4README\xA1\xB0"
    "Access to USB chips\xA1\xB1\xD6\xB4\xD0\xD0sudo modprobe "
    "sg\xBA\xF3\xD6\xD8\xD0\xC2\xB2\xE5\xB0\xCE\xC9\xE8\xB1\xB8\xA1\xA3",
    // "错误: 无权读写设备%1的SCSI通用节点%2。请按README“Access to USB
    // chips”为芯片安装udev规则（TAG+="uaccess"），执行udevadm control --reload后重新插拔设备。"
    "\xB4\xED\xCE\xF3: "
    "\xCE\xDE\xC8\xA8\xB6\xC1\xD0\xB4\xC9\xE8\xB1\xB8%"
    "1\xB5\xC4SCSI\xCD\xA8\xD3\xC3\xBD\xDA\xB5\xE3%2\xA1\xA3\xC7\xEB\xB0\xB4README\xA1\xB0"
    "Access to USB "
    "chips\xA1\xB1\xCE\xAA\xD0\xBE\xC6\xAC\xB0\xB2\xD7\xB0udev\xB9\xE6\xD4\xF2\xA3\xA8TAG+="
    "\"uaccess\"\xA3\xA9\xA3\xAC\xD6\xB4\xD0\xD0udevadm control "
    "--reload\xBA\xF3\xD6\xD8\xD0\xC2\xB2\xE5\xB0\xCE\xC9\xE8\xB1\xB8\xA1\xA3",
};

// The one English text, in the controller's translation context.
const char *const kFutureLoaderText = QT_TRANSLATE_NOOP(
    "KZ_usbDevice", "ERROR: The loader file is a future version, please update %1");

QString text(Text which)
{
    return KZ_STRING::gb2312Text(kTexts[which]);
}

// A reset that is not sent: why, to the trace log and as a warning (the
// window shows the download's success and nothing of the reset).
void reportResetNotSent(const QString &disk, const QString &reason)
{
    const QString line = QStringLiteral("USB reset: not sent to %1: %2").arg(disk, reason);
    qCWarning(kzApp).noquote() << line;
    if (g_trace.isTraceEnabled())
        g_trace.traceText(QStringLiteral("KZ_usbDevice: ") + line);
}

} // namespace

KZ_usbDevice::KZ_usbDevice(QObject *parent)
    : QObject(parent)
    , m_settleDelayMs(kz_platform::settleDelayMs())
{
    for (const kz_chip_catalogue::Chip &chip : kz_chip_catalogue::chips()) {
        kz_usb_scsi_common *device = chip.makeUsbDevice();
        device->setStopFlag(&m_stopRequested);
        // Emitted during writeFlash in the controller's thread: a direct call.
        connect(device, SIGNAL(sendWriteProgress(quint32)), this, SLOT(writeProgress(quint32)));
        m_devices.append(device);
    }
}

KZ_usbDevice::~KZ_usbDevice()
{
    qDeleteAll(m_devices);
}

QByteArray KZ_usbDevice::getDownloadFile() const
{
    return m_mirror.file();
}

QString KZ_usbDevice::getDeviceText() const
{
    return m_mirror.device();
}

QString KZ_usbDevice::getChipType() const
{
    return m_mirror.chipType();
}

void KZ_usbDevice::setSettleDelayMs(int ms)
{
    m_settleDelayMs = ms;
}

void KZ_usbDevice::requestStop()
{
    m_stopRequested.store(true);
}

void KZ_usbDevice::setCommandTimeoutSeconds(uint seconds)
{
    kz_runInThreadOf(this, [this, seconds] {
        for (kz_usb_scsi_common *device : qAsConst(m_devices))
            device->setTimeoutSeconds(seconds);
    });
}

void KZ_usbDevice::setLoader(QByteArray qbaLoader)
{
    kz_runInThreadOf(this, [this, qbaLoader] { m_qbaLoader = qbaLoader; });
}

void KZ_usbDevice::setDownloadFile(QByteArray qbaData)
{
    m_mirror.setFile(qbaData);
    kz_runInThreadOf(this, [this, qbaData] { m_qbaFile = qbaData; });
}

void KZ_usbDevice::setChipKey(ushort u16ChipKey)
{
    kz_runInThreadOf(this, [this, u16ChipKey] { m_u16ChipKey = u16ChipKey; });
}

void KZ_usbDevice::setChipType(QString qsChipType)
{
    m_mirror.setChipType(qsChipType);
    kz_runInThreadOf(this, [this, qsChipType] {
        m_qsChipType = qsChipType;
        // Another text keeps the device and the address of the chip before.
        const kz_chip_catalogue::Chip *chip = kz_chip_catalogue::byName(qsChipType);
        if (chip) {
            m_pChipDevice = m_devices.at(int(chip - kz_chip_catalogue::chips().constData()));
            m_u32LoaderAddress = chip->usbLoaderAddress;
        }
    });
}

void KZ_usbDevice::deviceArrived(QString qsDevice)
{
    kz_runInThreadOf(this, [this, qsDevice] { acceptDevice(qsDevice); });
}

void KZ_usbDevice::acceptDevice(const QString &qsDevice)
{
    kz_attachment identity;
    if (!m_qsDevice.isEmpty() || !probeDevice(qsDevice, identity))
        return;
    m_qsDevice = qsDevice;
    m_heldIdentity = identity;
    m_mirror.setDevice(m_qsDevice);
    if (m_settleDelayMs > 0)
        QThread::msleep(static_cast<unsigned long>(m_settleDelayMs));
    emit deviceOnline(true);
}

void KZ_usbDevice::deviceRemoved(QString qsDevice)
{
    m_mirror.requestRemoval(this, qsDevice, kz_controller_mirror::Match::Text,
                            [this, qsDevice] { removeDevice(qsDevice); });
}

void KZ_usbDevice::removeDevice(const QString &qsDevice)
{
    // An empty text names no device, not even when none is held.
    if (qsDevice.isEmpty() || qsDevice != m_qsDevice)
        return;
    // Nothing may keep the removed disk: on Linux an open file pins its name
    // and SCSI host, and the chip would come back under others.
    closeChipDevices();
    forgetDevice();
}

void KZ_usbDevice::forgetDevice()
{
    m_qsDevice.clear();
    m_heldIdentity = kz_attachment();
    m_mirror.setDevice(QString());
    emit deviceOnline(false);
}

void KZ_usbDevice::probeLetter(QChar letter)
{
    // Named as the device-change notification names the volume.
    QString name;
    if (kz_usb_scsi_common::probeInternalName(letter.toLatin1(), name) != 0)
        return;
    deviceArrived(QStringLiteral("%1:%2").arg(QString(letter), name));
}

void KZ_usbDevice::closeChipDevices()
{
    for (kz_usb_scsi_common *device : qAsConst(m_devices)) {
        if (device->isOpen()) {
            device->unlockDevice();
            device->close();
        }
    }
}

KZ_usbDevice::Held KZ_usbDevice::openHeldDevice(kz_usb_scsi_common *device, int &code)
{
    closeChipDevices();
    code = device->open(m_qsDevice.at(0).toLatin1());
    if (code != 0)
        return Held::NotOpened;
    // After a removal that went unseen another disk may carry the letter:
    // nothing is sent to a volume other than the one accepted. The held
    // device is forgotten and the disk now there probed at once: its own
    // arrival has mostly been reported already, and was dropped while the
    // old one was held (see docs/safeguards.md#app-usb-identity-of-held-disk).
    if (!device->deviceIdentity().sameNode(m_heldIdentity)) {
        qCInfo(kzApp).noquote() << "USB:" << device->getOpenDeviceName()
                                << "is not the device accepted at arrival";
        device->close();
        const QChar letter = m_qsDevice.at(0);
        forgetDevice();
        probeLetter(letter);
        code = kz_result::NoDevice;
        return Held::OtherDisk;
    }
    // The system's device manager leaves a locked disk alone.
    code = device->lockDevice();
    if (code != 0) {
        device->close();
        return Held::NotLocked;
    }
    return Held::Open;
}

void KZ_usbDevice::startDownload()
{
    kz_runInThreadOf(this, [this] { runDownload(); });
}

void KZ_usbDevice::runDownload()
{
    downloadFirmware();
    if (getErrorCode() == kz_result::Stopped) {
        qCInfo(kzApp) << "USB download: stopped on request";
        if (g_trace.isTraceEnabled())
            g_trace.traceText(QStringLiteral("KZ_usbDevice: download stopped on request, result %1")
                                  .arg(getErrorCode()));
    }
    emit downloadFinished(getErrorCode(), getErrorMessage());
}

void KZ_usbDevice::resetChip()
{
    kz_runInThreadOf(this, [this] { emit resetOutcome(sendReset()); });
}

bool KZ_usbDevice::sendReset()
{
    // Only the attachment that the last successful download wrote, and once:
    // a removal and an arrival that came in between bring another chip (see
    // docs/safeguards.md#app-usb-reset-written-attachment).
    const kz_attachment written = m_writtenIdentity;
    const QString writtenDisk = m_qsWrittenDisk;
    m_writtenIdentity = kz_attachment();
    m_qsWrittenDisk.clear();
    if (written.isNull()) {
        reportResetNotSent(m_qsDevice.isEmpty() ? QStringLiteral("no device") : m_qsDevice,
                           QStringLiteral("no download succeeded on it"));
        return false;
    }
    if (m_qsDevice.isEmpty() || !m_pChipDevice) {
        reportResetNotSent(writtenDisk, QStringLiteral("the chip written is no longer held"));
        return false;
    }
    if (!m_heldIdentity.sameNode(written)) {
        reportResetNotSent(writtenDisk,
                           QStringLiteral("the chip held now (%1) is another "
                                          "attachment than the one written")
                               .arg(m_qsDevice));
        return false;
    }

    // Sent on a handle of its own, to the disk accepted at arrival and under
    // its lock; closed as soon as the reset is out, so that nothing holds the
    // disk when the chip comes back.
    int code = 0;
    switch (openHeldDevice(m_pChipDevice, code)) {
    case Held::Open:
        break;
    case Held::NotOpened:
        reportResetNotSent(m_pChipDevice->getOpenDeviceName(),
                           QStringLiteral("it does not open (error %1)").arg(code));
        return false;
    case Held::OtherDisk:
        reportResetNotSent(m_pChipDevice->getOpenDeviceName(),
                           QStringLiteral("another disk than the one written took its name"));
        return false;
    case Held::NotLocked:
        reportResetNotSent(m_pChipDevice->getOpenDeviceName(),
                           QStringLiteral("another program holds its lock (error %1)").arg(code));
        return false;
    }
    m_pChipDevice->chipReset(0);
    closeChipDevices();
    return true;
}

void KZ_usbDevice::writeProgress(uint u32Progress)
{
    emit downloadProgress(u32Progress);
    qCDebug(kzApp).nospace() << "USB write progress: " << u32Progress << " %";
}

bool KZ_usbDevice::probeDevice(const QString &qsDevice, kz_attachment &identity)
{
    if (qsDevice.isEmpty())
        return false;
    // Identified without opening the drive (on Linux from sysfs): a user
    // without access to the device still sees the chip, and the download
    // then says what access is missing.
    const char letter = qsDevice.at(0).toLatin1();
    identity = kz_storage::identityOf(QChar::fromLatin1(letter));
    QString name;
    if (identity.isNull() || kz_usb_scsi_common::probeInternalName(letter, name) != 0)
        return false;
    return kz_chip_catalogue::byVolume(name, m_qsChipType) != nullptr;
}

int KZ_usbDevice::downloadFirmware()
{
    setErrorMessage(text(TextSuccess));
    m_writtenIdentity = kz_attachment();
    m_qsWrittenDisk.clear();

    if (m_qsDevice.isEmpty())
        return setError(kz_result::NoDevice, text(TextNoDevice));
    if (!m_pChipDevice) {
        // No file chosen yet, so no chip type: nothing to talk to.
        return setError(kz_result::NoDevice, text(TextNoChipType));
    }

    // Open and locked from here to the end of the download, then closed
    // whatever the outcome (a reset opens the disk again).
    kz_usb_scsi_common *device = m_pChipDevice;
    int ret = 0;
    switch (openHeldDevice(device, ret)) {
    case Held::NotOpened:
        // What access is missing, by the node it is missing on.
        switch (ret) {
        case kz_storage::ErrorAccessDenied:
            return setError(ret, text(TextNoReadAccess).arg(device->getOpenDeviceName()));
        case kz_storage::ErrorNoGenericNode:
            return setError(ret, text(TextNoGenericNode).arg(device->getOpenDeviceName()));
        case kz_storage::ErrorBusy:
            // Its generic node held exclusively by another program.
            return setError(ret, text(TextDeviceBusy).arg(device->getOpenDeviceName()));
        case kz_storage::ErrorGenericNodeDenied: {
            const QString node = kz_storage::genericNodeName(device->getOpenDeviceName());
            return setError(ret,
                            text(TextNoGenericAccess)
                                .arg(device->getOpenDeviceName(),
                                     node.isEmpty() ? QStringLiteral("/dev/sg*") : node));
        }
        default:
            return setError(ret, text(TextNoDevice));
        }
    case Held::OtherDisk:
        return setError(ret, text(TextNoDevice));
    case Held::NotLocked:
        return setError(ret, text(TextDeviceBusy).arg(device->getOpenDeviceName()));
    case Held::Open:
        break;
    }

    const int code = runDownloadSteps(device);
    if (code == 0) {
        m_writtenIdentity = m_heldIdentity;
        m_qsWrittenDisk = device->getOpenDeviceName();
    }
    closeChipDevices();
    // A command the system refused on the generic node opened read-write
    // (the kernel's command filter does not apply there; a security module's
    // policy may).
    if (code == kz_storage::ErrorAccessDenied)
        return setError(code, text(TextCommandRefused).arg(device->getOpenDeviceName()));
    return code;
}

int KZ_usbDevice::runDownloadSteps(kz_usb_scsi_common *device)
{
    int ret = 0;
    QString name;
    ret = device->queryInternalName(name, true);
    if (ret != 0)
        return setError(ret, text(TextNoDescription));

    if (name.contains(QLatin1String(kBootRomName))) {
        QByteArray loader = m_qbaLoader;
        kz_format_loader container;
        ret = container.unpackage(m_qbaLoader);
        if (ret == kz_result::FutureVersion) {
            return setError(
                kz_result::FutureVersion,
                tr(kFutureLoaderText)
                    .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
        }
        if (ret == 0)
            loader = container.getLoader();
        ret = device->runLoader(loader, m_u32LoaderAddress, kLoaderStartArgument);
        if (ret != 0)
            return setError(ret, text(TextNoStart));
    }

    uint storageType = 0;
    uint flashSize = 0;
    ret = device->getOnlineDevice(&storageType, nullptr, &flashSize, QByteArray());
    if (ret != 0)
        return setError(ret, text(TextNoInformation));
    if (flashSize < static_cast<uint>(m_qbaFile.size()))
        return setError(kz_result::FlashTooSmall, text(TextFlashTooSmall));

    ushort chipKey = 0;
    ret = device->readChipKey(&chipKey, nullptr, nullptr);
    if (ret != 0)
        return setError(ret, text(TextNoKey));
    if (chipKey != m_u16ChipKey)
        return setError(kz_result::KeyMismatch, text(TextKeyMismatch));

    const kz_chip_catalogue::Chip *chip = kz_chip_catalogue::byName(m_qsChipType);
    if (chip && chip->eraseDualBackup) {
        kz_format_flash_filesystem layout;
        if (layout.verify(m_qbaFile, false) == 0 && layout.hasDualBackup()) {
            const quint32 backup = layout.getDualBackupAddress();
            // An address from the file beyond the chip's flash names no sector.
            if (backup < flashSize) {
                ret = device->eraseSector(backup, false);
                if (ret != 0)
                    return setError(ret, text(TextEraseFailed));
            } else {
                qCWarning(kzApp) << "USB download: dual-backup address" << Qt::hex << Qt::showbase
                                 << backup << "lies beyond the flash, not erased";
            }
        }
    }

    const quint64 length
        = (static_cast<quint64>(m_qbaFile.size()) + kSectorSize - 1) / kSectorSize * kSectorSize;
    quint64 sector = 0;
    for (quint64 offset = 0; offset < length; offset += kSectorSize, ++sector) {
        ret = device->eraseSector(static_cast<uint>(offset), false);
        if (ret != 0)
            return setError(ret, text(TextEraseFailed));
        emit downloadProgress(static_cast<uint>(sector * kEraseShare * kSectorSize / length));
    }

    for (kz_usb_scsi_common *each : qAsConst(m_devices)) {
        each->u32ProgressStart = kEraseShare;
        each->u32ProgressEnd = kWriteEnd;
    }
    device->setForceEraseBeforeWrite(false);

    ret = device->writeFlash(m_qbaFile, 0, true, kFillByte);
    if (ret != 0)
        return setError(ret, text(TextWriteFailed).arg(ret));
    return setErrorCode(0);
}
