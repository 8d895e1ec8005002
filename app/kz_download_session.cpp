#include "kz_download_session.h"

#include "kz_chip_catalogue.h"
#include "kz_drive_tracker.h"
#include "kz_file.h"
#include "kz_log.h"
#include "kz_serial_ports.h"
#include "kz_string.h"
#include "kz_worker_queue.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QSemaphore>

#include <memory>

namespace {

// Longest wait at shutdown for the serial thread to close a port in use.
const int kPortCloseBoundMs = 5000;

// The texts of the checks, as GB2312 bytes.
enum Text {
    TextSelectFile,
    TextUsbOnlyFile,
    TextInsertDevice,
    TextChipMismatch,
    TextPortOpenFailed,
    TextPortAccessRefused,
};

const char *const kTexts[] = {
    // "警告：请先选择一个烧写文件"
    "\xBE\xAF\xB8\xE6\xA3\xBA\xC7\xEB\xCF\xC8\xD1\xA1\xD4\xF1\xD2\xBB\xB8\xF6\xC9\xD5\xD0\xB4\xCE"
    "\xC4\xBC\xFE",
    // "警告：该固件只能通过USB通道下载"
    "\xBE\xAF\xB8\xE6\xA3\xBA\xB8\xC3\xB9\xCC\xBC\xFE\xD6\xBB\xC4\xDC\xCD\xA8\xB9\xFD"
    "USB"
    "\xCD\xA8\xB5\xC0\xCF\xC2\xD4\xD8",
    // "警告：请插入要升级的设备"
    "\xBE\xAF\xB8\xE6\xA3\xBA\xC7\xEB\xB2\xE5\xC8\xEB\xD2\xAA\xC9\xFD\xBC\xB6\xB5\xC4\xC9\xE8\xB1"
    "\xB8",
    // "错误：芯片与设备不匹配"
    "\xB4\xED\xCE\xF3\xA3\xBA\xD0\xBE\xC6\xAC\xD3\xEB\xC9\xE8\xB1\xB8\xB2\xBB\xC6\xA5\xC5\xE4",
    // "错误：串口打开失败，请确认串口是否被其他工具占用"
    "\xB4\xED\xCE\xF3\xA3\xBA\xB4\xAE\xBF\xDA\xB4\xF2\xBF\xAA\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xC8"
    "\xB7\xC8\xCF\xB4\xAE\xBF\xDA\xCA\xC7\xB7\xF1\xB1\xBB\xC6\xE4\xCB\xFB\xB9\xA4\xBE\xDF\xD5\xBC"
    "\xD3\xC3",
    // "原因：当前用户没有打开该串口的权限，见 README 的 “Access to serial ports”"
    "\xD4\xAD\xD2\xF2\xA3\xBA\xB5\xB1\xC7\xB0\xD3\xC3\xBB\xA7\xC3\xBB\xD3\xD0\xB4\xF2\xBF\xAA\xB8"
    "\xC3"
    "\xB4\xAE\xBF\xDA\xB5\xC4\xC8\xA8\xCF\xDE\xA3\xAC\xBC\xFB README \xB5\xC4 \xA1\xB0"
    "Access to serial ports\xA1\xB1",
};

QString text(Text which)
{
    return KZ_STRING::gb2312Text(kTexts[which]);
}

} // namespace

KZ_downloadSession::KZ_downloadSession(QObject *parent)
    : QObject(parent)
{
    // Queued once the controllers are in their threads: reported here, in
    // the order each controller reported.
    connect(&m_usbDevice, &KZ_usbDevice::deviceOnline, this, &KZ_downloadSession::usbOnline);
    connect(&m_usbDevice, &KZ_usbDevice::downloadProgress, this,
            &KZ_downloadSession::controllerProgress);
    connect(&m_usbDevice, &KZ_usbDevice::downloadFinished, this,
            &KZ_downloadSession::controllerFinished);
    connect(&m_usbDevice, &KZ_usbDevice::resetOutcome, this, &KZ_downloadSession::resetOutcome);
    connect(&m_serialDevice, &KZ_serialportDevice::deviceOnline, this,
            &KZ_downloadSession::serialOnline);
    connect(&m_serialDevice, &KZ_serialportDevice::serialPortOpenStatus, this,
            &KZ_downloadSession::serialOpenStatus);
    connect(&m_serialDevice, &KZ_serialportDevice::downloadProgress, this,
            &KZ_downloadSession::controllerProgress);
    connect(&m_serialDevice, &KZ_serialportDevice::downloadFinished, this,
            &KZ_downloadSession::controllerFinished);
    connect(&m_serialDevice, &KZ_serialportDevice::resetOutcome, this,
            &KZ_downloadSession::resetOutcome);
}

KZ_downloadSession::~KZ_downloadSession()
{
    shutdown(0);
}

QStringList KZ_downloadSession::loaderFileNames()
{
    QStringList names;
    for (const kz_chip_catalogue::Chip &chip : kz_chip_catalogue::chips())
        names << chip.usbLoader << chip.serialLoader;
    return names;
}

void KZ_downloadSession::loadLoaders()
{
    KZ_File file;
    m_loaders.clear();
    for (const QString &name : loaderFileNames()) {
        QByteArray image = file.readFile(name);
        if (image.isEmpty())
            image = file.readFile(QStringLiteral(":/loader/") + name);
        m_loaders.append(image);
    }
}

QByteArray KZ_downloadSession::loaderImage(const QString &fileName) const
{
    return m_loaders.value(loaderFileNames().indexOf(fileName));
}

void KZ_downloadSession::start()
{
    m_usbDevice.moveToThread(&m_usbThread);
    m_usbThread.start(QThread::InheritPriority);
    m_serialDevice.moveToThread(&m_serialThread);
    m_serialThread.start(QThread::InheritPriority);
}

void KZ_downloadSession::shutdown(int serialWaitMs)
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;

    // A download still running ends at its next command: the wait lasts at
    // most one command's time-out.
    m_usbDevice.requestStop();
    m_usbThread.quit();
    m_usbThread.wait();

    // The port given up, queued to the serial thread. Only a port in use is
    // waited for: until the serial thread has closed it, then for the rest
    // of serialWaitMs (time for the presence poll to see it).
    const bool portInUse = !m_serialDevice.getPortName().isEmpty();
    m_serialDevice.deviceRemoved(m_serialDevice.getPortName());
    if (portInUse && m_serialThread.isRunning()) {
        QElapsedTimer waited;
        waited.start();
        auto closed = std::make_shared<QSemaphore>();
        kz_runInThreadOf(&m_serialDevice, [closed] { closed->release(); });
        closed->tryAcquire(1, kPortCloseBoundMs);
        const qint64 rest = serialWaitMs - waited.elapsed();
        if (rest > 0)
            QThread::msleep(static_cast<unsigned long>(rest));
    }
    m_serialThread.quit();
    m_serialThread.wait();
}

void KZ_downloadSession::whenRequestsDone(std::function<void()> done)
{
    // Behind every earlier request of each controller, and back here behind
    // what each reported meanwhile.
    auto pending = std::make_shared<int>(2);
    auto back = [this, pending, done] {
        QMetaObject::invokeMethod(
            this,
            [pending, done] {
                if (--*pending == 0)
                    done();
            },
            Qt::QueuedConnection);
    };
    kz_runInThreadOf(&m_usbDevice, back);
    kz_runInThreadOf(&m_serialDevice, back);
}

bool KZ_downloadSession::useChannel(Channel channel, const QString &portName, quint8 baudrate)
{
    const Channel before = m_channel;
    if (channel == UsbChannel) {
        m_serialDevice.deviceRemoved(m_serialDevice.getPortName());
        m_channel = UsbChannel;
        // Volumes that arrived on the serial channel reached no controller,
        // and the one held before the switch is given up.
        if (before == SerialChannel)
            m_usbDevice.deviceRemoved(m_usbDevice.getDeviceText());
        return before == SerialChannel;
    }
    if (channel != SerialChannel)
        return false;
    if (before == UsbChannel)
        m_usbDevice.deviceRemoved(m_usbDevice.getDeviceText());
    m_channel = SerialChannel;
    // The held port given up, the baud rate and then the port.
    m_serialDevice.deviceRemoved(m_serialDevice.getPortName());
    m_qsSerialPort = portName;
    m_bOpenFailureReported = false;
    m_bSerialOnline = false;
    m_serialDevice.setBaudrate(baudrate);
    m_serialDevice.deviceArrived(portName);
    return false;
}

void KZ_downloadSession::usbVolumeArrived(const QString &device)
{
    if (m_channel == UsbChannel)
        m_usbDevice.deviceArrived(device);
}

void KZ_downloadSession::usbVolumeRemoved(const QString &device)
{
    if (m_channel == UsbChannel)
        m_usbDevice.deviceRemoved(device);
}

QString KZ_downloadSession::heldDevice() const
{
    if (m_channel == UsbChannel)
        return m_usbDevice.getDeviceText();
    return m_channel == SerialChannel ? m_qsSerialPort : QString();
}

void KZ_downloadSession::selectChip(const kz_chip_catalogue::Chip &chip, quint16 u16ChipKey)
{
    m_usbDevice.setChipType(chip.name);
    m_usbDevice.setLoader(loaderImage(chip.usbLoader));
    m_usbDevice.setChipKey(u16ChipKey);
    m_serialDevice.setChipType(chip.name);
    m_serialDevice.setLoader(loaderImage(chip.serialLoader));
}

void KZ_downloadSession::applyIntake(const kz_file_intake::Result &intake,
                                     const QByteArray &content,
                                     const std::function<void(const QString &)> &showMessage)
{
    if (!intake.message.isEmpty() && showMessage)
        showMessage(intake.message);
    if (intake.chip)
        selectChip(*intake.chip, intake.chipKey);
    if (intake.usbFile)
        m_usbDevice.setDownloadFile(content);
    if (intake.serialFile) {
        m_serialDevice.setDownloadFile(content);
        m_serialDevice.setCmdZoomAddress(intake.upgradeAddress);
    }
}

kz_file_intake::Result
KZ_downloadSession::takeFile(const QByteArray &content,
                             const std::function<void(const QString &)> &showMessage)
{
    // Every file, taken or refused, clears the controllers' files: what is
    // downloaded next is this file or nothing.
    m_usbDevice.setDownloadFile(QByteArray());
    m_serialDevice.setDownloadFile(QByteArray());
    if (content.isEmpty()) {
        const kz_file_intake::Result empty = kz_file_intake::examine(content);
        applyIntake(empty, content, showMessage);
        return empty;
    }

    const kz_file_intake::Result image = kz_file_intake::readFlashImage(content);
    applyIntake(image, content, showMessage);
    if (image.code == kz_result::Success)
        return image;
    const kz_file_intake::Result older = kz_file_intake::readOlderFormat(content, image.code);
    applyIntake(older, content, showMessage);
    return older;
}

QString KZ_downloadSession::fileCheck(Channel channel) const
{
    if (channel == UsbChannel) {
        if (m_usbDevice.getDownloadFile().isEmpty())
            return text(TextSelectFile);
        return QString();
    }
    if (m_serialDevice.getDownloadFile().isEmpty()) {
        // A flash image goes to the USB controller only.
        const bool usbOnly = !m_usbDevice.getDownloadFile().isEmpty();
        return text(usbOnly ? TextUsbOnlyFile : TextSelectFile);
    }
    return QString();
}

QString KZ_downloadSession::downloadCheck(quint8 baudrate) const
{
    const QString file = fileCheck(m_channel);
    if (!file.isEmpty())
        return file;
    if (m_channel == UsbChannel) {
        const QString device = m_usbDevice.getDeviceText();
        if (device.isEmpty())
            return text(TextInsertDevice);
        if (!kz_chip_catalogue::byVolume(kz_drive_tracker::identification(device),
                                         m_usbDevice.getChipType()))
            return text(TextChipMismatch);
        return QString();
    }
    if (baudrate == 0)
        return KZ_serialportDevice::msgNoBaudrate();
    if (!m_serialDevice.isOnline())
        return text(TextInsertDevice);
    return QString();
}

KZ_downloadSession::Start KZ_downloadSession::startDownload(quint8 baudrate, QString *refusal)
{
    if (isDownloadRunning())
        return Busy;
    const QString check = downloadCheck(baudrate);
    if (!check.isEmpty()) {
        if (refusal)
            *refusal = check;
        return Refused;
    }
    m_running = m_channel == UsbChannel ? UsbChannel : SerialChannel;
    if (m_running == UsbChannel)
        m_usbDevice.startDownload();
    else
        m_serialDevice.startDownload();
    return Started;
}

void KZ_downloadSession::resetChip()
{
    const Channel of = m_lastRun != NoChannel ? m_lastRun : m_channel;
    if (of == SerialChannel)
        emit m_serialDevice.resetChip();
    else
        m_usbDevice.resetChip();
}

bool KZ_downloadSession::fromController(Channel channel) const
{
    QObject *from = sender();
    return channel == UsbChannel ? from == &m_usbDevice
                                 : channel == SerialChannel && from == &m_serialDevice;
}

void KZ_downloadSession::usbOnline(bool online)
{
    // A probe that finishes after a switch tells of no chip in use.
    if (m_channel == UsbChannel)
        emit chipOnline(online, m_usbDevice.getDeviceText());
}

void KZ_downloadSession::serialOnline(bool)
{
    // A cue only: a report of an opening since replaced would tell of
    // another one; the state of the opening in use counts.
    if (m_channel == SerialChannel)
        reportSerialOpening();
}

void KZ_downloadSession::serialOpenStatus(bool open)
{
    if (m_channel != SerialChannel)
        return;
    // Once per opening: a late report of one replaced since finds the
    // opening in use not failed.
    if (!open && !m_bOpenFailureReported && m_serialDevice.openingState().openFailed) {
        m_bOpenFailureReported = true;
        emit portOpenFailed(portOpenFailure());
    }
    reportSerialOpening();
}

void KZ_downloadSession::reportSerialOpening()
{
    const KZ_serialportDevice::OpeningState state = m_serialDevice.openingState();
    emit portOpen(state.open);
    if (state.online == m_bSerialOnline)
        return;
    m_bSerialOnline = state.online;
    emit chipOnline(state.online, m_qsSerialPort);
}

void KZ_downloadSession::controllerProgress(uint percent)
{
    if (!fromController(m_running))
        return;
    // The USB controller erases up to this percentage, then writes.
    const uint usbEraseShare = 50;
    const bool erasing = m_running == UsbChannel && percent < usbEraseShare;
    emit progress(percent, erasing ? QStringLiteral("erase") : QStringLiteral("write"));
}

void KZ_downloadSession::controllerFinished(int code, QString message)
{
    if (!fromController(m_running))
        return;
    m_lastRun = m_running;
    m_running = NoChannel;
    emit finished(code, message);
}

QString KZ_downloadSession::portOpenFailure() const
{
    QString message = text(TextPortOpenFailed);
    if (m_serialDevice.openingState().accessRefused) {
        // Not another program: this user may not open the port.
        message += QLatin1Char('\n') + text(TextPortAccessRefused);
        qCWarning(kzApp,
                  "Serial port %s: this user may not open it (permission denied); see "
                  "\"Access to serial ports\" in the README",
                  qUtf8Printable(kz_serial_ports::systemLocation(m_qsSerialPort)));
    }
    return message;
}
