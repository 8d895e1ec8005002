#include "kz_serialportdevice.h"

#include "kz_chip_catalogue.h"
#include "kz_download_texts.h"
#include "kz_result.h"
#include "kz_serial_port.h"
#include "kz_serial_ports.h"
#include "kz_string.h"
#include "kz_worker_queue.h"

#include <QMutexLocker>
#include <QThread>
#include <QTimer>

namespace {

const int kSectorSize = 4096;
// The baud setting counts in units of 10000 baud.
const uint kBaudUnit = 10000;
// How often a download looks whether a presence poll has ended.
const unsigned long kCheckWaitMs = 100;
const char kFillByte = char(0xFF);

// Result texts of a download and of the presence poll, one per outcome, as
// GB2312 bytes.
enum Text {
    TextSuccess,
    TextWaitForCheck,
    TextNoDevice,
    TextNoBaudrate,
    TextNoInformation,
    TextFlashTooSmall,
    TextNoAddress,
    TextAddressOutsideFile,
    TextAddressMismatch,
    TextWriteFailed,
    TextNoLoader,
};

const char *const kTexts[] = {
    kz_download_texts::kSuccess,
    // "等待检查完毕"
    "\xB5\xC8\xB4\xFD\xBC\xEC\xB2\xE9\xCD\xEA\xB1\xCF",
    kz_download_texts::kNoDevice,
    // "错误: 波特率为0，无法连接设备，请设置正确的波特率。"
    "\xB4\xED\xCE\xF3: \xB2\xA8\xCC\xD8\xC2\xCA\xCE\xAA"
    "0\xA3\xAC\xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3\xC9\xE8\xB1\xB8\xA3\xAC\xC7\xEB\xC9\xE8\xD6\xC3\xD5"
    "\xFD\xC8\xB7\xB5\xC4\xB2\xA8\xCC\xD8\xC2\xCA\xA1\xA3",
    kz_download_texts::kNoInformation,
    kz_download_texts::kFlashTooSmall,
    // "错误: 获取升级地址失败，无法下载。"
    "\xB4\xED\xCE\xF3: \xBB\xF1\xC8\xA1\xC9\xFD\xBC\xB6\xB5\xD8\xD6\xB7\xCA\xA7\xB0\xDC\xA3\xAC\xCE"
    "\xDE\xB7\xA8\xCF\xC2\xD4\xD8\xA1\xA3",
    // "错误: 升级地址超过固件大小，无法下载。"
    "\xB4\xED\xCE\xF3: \xC9\xFD\xBC\xB6\xB5\xD8\xD6\xB7\xB3\xAC\xB9\xFD\xB9\xCC\xBC\xFE\xB4\xF3\xD0"
    "\xA1\xA3\xAC\xCE\xDE\xB7\xA8\xCF\xC2\xD4\xD8\xA1\xA3",
    // "错误：UBOOT大小不匹配，无法下载。"
    "\xB4\xED\xCE\xF3\xA3\xBAUBOOT\xB4\xF3\xD0\xA1\xB2\xBB\xC6\xA5\xC5\xE4\xA3\xAC\xCE\xDE\xB7\xA8"
    "\xCF"
    "\xC2\xD4\xD8\xA1\xA3",
    // "错误: 下载失败(2)，错误号=%1"
    "\xB4\xED\xCE\xF3: \xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC(2)\xA3\xAC\xB4\xED\xCE\xF3\xBA\xC5=%1",
    // No loader image to push (no file chosen, or none for the chip type).
    "ERROR: No serial loader to push",
};

QString text(Text which)
{
    return KZ_STRING::gb2312Text(kTexts[which]);
}

} // namespace

QString KZ_serialportDevice::msgNoBaudrate()
{
    return text(TextNoBaudrate);
}

KZ_serialportDevice::KZ_serialportDevice(QObject *parent)
    : QObject(parent)
{
    connect(this, SIGNAL(resetChip()), this, SLOT(resetChipSlot()), Qt::QueuedConnection);
}

KZ_serialportDevice::~KZ_serialportDevice()
{
    // Normally done in the controller's thread when it finished; here only
    // for a controller whose thread never ran or that was never moved.
    releaseThreadResources();
}

QByteArray KZ_serialportDevice::getDownloadFile() const
{
    return m_mirror.file();
}

bool KZ_serialportDevice::isOnline() const
{
    return openingState().online;
}

KZ_serialportDevice::OpeningState KZ_serialportDevice::openingState() const
{
    QMutexLocker lock(&m_openingMutex);
    if (m_publishedOpening != m_requestedOpening.load())
        return OpeningState();
    return m_published;
}

QString KZ_serialportDevice::getPortName() const
{
    return m_mirror.device();
}

void KZ_serialportDevice::setPollIntervalMs(int ms)
{
    m_pollIntervalMs = ms;
}

void KZ_serialportDevice::setLinkSetup(std::function<void(kz_serial_port &)> setup)
{
    m_linkSetup = std::move(setup);
}

void KZ_serialportDevice::setLoader(QByteArray qbaLoader)
{
    kz_runInThreadOf(this, [this, qbaLoader] { m_qbaLoader = qbaLoader; });
}

void KZ_serialportDevice::setChipType(QString qsChipType)
{
    kz_runInThreadOf(this, [this, qsChipType] {
        m_qsChipType = qsChipType;
        m_u32LoaderAddress = kz_chip_catalogue::SerialLoaderAddress;
    });
}

void KZ_serialportDevice::setDownloadFile(QByteArray qbaData)
{
    m_mirror.setFile(qbaData);
    kz_runInThreadOf(this, [this, qbaData] { m_qbaFile = qbaData; });
}

void KZ_serialportDevice::setBaudrate(uchar u8Baudrate)
{
    kz_runInThreadOf(this, [this, u8Baudrate] { m_u8Baudrate = u8Baudrate; });
}

void KZ_serialportDevice::setCmdZoomAddress(uint addr)
{
    kz_runInThreadOf(this, [this, addr] { m_u32CmdZoomAddress = addr; });
}

void KZ_serialportDevice::setOnline(bool bOnline)
{
    if (m_bOnline == bOnline)
        return;
    m_bOnline = bOnline;
    publishOpening();
    emit deviceOnline(bOnline);
}

void KZ_serialportDevice::setPortName(const QString &qsName)
{
    m_qsPortName = qsName;
    m_mirror.setDevice(qsName);
}

void KZ_serialportDevice::publishOpening()
{
    const bool held = !m_qsPortName.isEmpty();
    QMutexLocker lock(&m_openingMutex);
    m_publishedOpening = m_opening;
    m_published.open = held && m_bPortOpen;
    m_published.online = held && m_bOnline;
    m_published.openFailed = held && m_bOpenFailed;
    m_published.openError = held ? m_openError : QSerialPort::NoError;
    m_published.accessRefused = held && m_bAccessRefused;
}

bool KZ_serialportDevice::openingEnded() const
{
    return m_requestedOpening.load() != m_opening;
}

void KZ_serialportDevice::deviceArrived(QString qsDevice)
{
    kz_runInThreadOf(this, [this, qsDevice] { openDevice(qsDevice); });
}

void KZ_serialportDevice::openDevice(const QString &qsDevice)
{
    if (!m_qsPortName.isEmpty()) {
        emit serialPortOpenStatus(false);
        return;
    }
    if (m_link)
        m_link->closePort();
    m_bLoaderRunning = false;
    m_bPortOpen = false;
    m_bOpenFailed = false;
    m_openError = QSerialPort::NoError;
    m_bAccessRefused = false;
    setPortName(qsDevice);
    publishOpening();
    setOnline(false);

    watchCurrentThread();
    QSharedPointer<kz_serial_port> link(new kz_serial_port);
    if (m_linkSetup)
        m_linkSetup(*link);
    // Stops the link as soon as a removal ends this opening, whatever
    // exchange this thread is in.
    const quint64 opening = m_opening;
    link->setStopCheck([this, opening] { return m_requestedOpening.load() != opening; });
    const int ret = link->openPort(qsDevice);
    setError(ret, link->getErrorMessage());
    if (ret != 0) {
        m_bOpenFailed = true;
        m_openError = link->error();
        // Asked in this thread: its credentials are the ones the open used.
        m_bAccessRefused = m_openError == QSerialPort::PermissionError
            && kz_serial_ports::accessRefused(qsDevice);
        publishOpening();
        emit serialPortOpenStatus(false);
        return;
    }
    const uint baud = static_cast<uint>(m_u8Baudrate) * kBaudUnit;
    link->setLoaderBaudrate(baud);
    link->setRunBaudrate(baud);
    if (m_link)
        disconnect(m_link.data(), SIGNAL(sendWriteProgress(quint32)), this,
                   SLOT(writeProgress(quint32)));
    connect(link.data(), SIGNAL(sendWriteProgress(quint32)), this, SLOT(writeProgress(quint32)));
    m_link = link;
    m_bPortOpen = true;
    publishOpening();
    // Open before the first poll: its loader push takes a while, and the
    // chip it brings online is on an open port.
    emit serialPortOpenStatus(true);
    checkDevice();
}

void KZ_serialportDevice::deviceRemoved(QString qsDevice)
{
    // Ends the opening now: its link stops before its next exchange (see
    // docs/safeguards.md#app-serial-removal-ends-opening).
    const quint64 opening = ++m_requestedOpening;
    m_mirror.requestRemoval(this, qsDevice, kz_controller_mirror::Match::Any,
                            [this, opening] { removeDevice(opening); });
}

void KZ_serialportDevice::removeDevice(quint64 opening)
{
    // Whatever the text: the port is given up and closed, so that its lock
    // and modem lines are released; the poll ends at its next turn.
    setPortName(QString());
    m_bLoaderRunning = false;
    if (m_link && m_link->isOpen())
        m_link->closePort();
    m_bPortOpen = false;
    m_opening = opening;
    publishOpening();
}

void KZ_serialportDevice::schedulePoll()
{
    if (!m_pollTimer) {
        watchCurrentThread();
        m_pollTimer = std::make_unique<QTimer>();
        m_pollTimer->setSingleShot(true);
        connect(m_pollTimer.get(), &QTimer::timeout, this,
                &KZ_serialportDevice::remoteDeviceCheckSlot);
    }
    // Restarting replaces a pending poll: one chain, whatever the openings.
    m_pollTimer->start(m_pollIntervalMs);
}

void KZ_serialportDevice::remoteDeviceCheckSlot()
{
    kz_runInThreadOf(this, [this] { checkDevice(); });
}

void KZ_serialportDevice::checkDevice()
{
    if (m_qsPortName.isEmpty())
        return;

    m_bChecking = true;
    if (!m_bDownloading && m_link && !openingEnded()) {
        int ret = 0;
        if (!m_bLoaderRunning) {
            if (m_u8Baudrate == 0 || m_qbaLoader.isEmpty()) {
                // A baud rate of 0 is never applied to the port, and without
                // a loader there is nothing to push: the chip cannot be reached.
                ret = m_u8Baudrate == 0 ? setError(kz_result::NoBaudrate, text(TextNoBaudrate))
                                        : setError(kz_result::NoLoader, text(TextNoLoader));
                setOnline(false);
            } else {
                ret = m_link->pushLoader(m_qbaLoader, m_u32LoaderAddress, 0, m_u8Baudrate, 0);
                setError(ret, m_link->getErrorMessage());
                if (ret == 0) {
                    const qint32 baud = static_cast<qint32>(m_u8Baudrate * kBaudUnit);
                    m_link->setBaudRate(baud, QSerialPort::AllDirections);
                    m_link->clear(QSerialPort::AllDirections);
                    m_link->utUpSwapKey(true);
                    m_bLoaderRunning = true;
                }
            }
        }
        if (ret == 0) {
            ret = m_link->readDeviceID(nullptr, nullptr, nullptr, QByteArray());
            setError(ret, m_link->getErrorMessage());
            // What the chip of an opening ended meanwhile answered no longer
            // counts.
            if (!openingEnded()) {
                if (ret != 0)
                    m_bLoaderRunning = false;
                setOnline(ret == 0);
            }
        }
    }
    schedulePoll();
    m_bChecking = false;
}

void KZ_serialportDevice::startDownload()
{
    kz_runInThreadOf(this, [this] { runDownload(); });
}

void KZ_serialportDevice::runDownload()
{
    downloadFirmware();
    emit downloadFinished(getErrorCode(), getErrorMessage());
}

void KZ_serialportDevice::resetChipSlot()
{
    kz_runInThreadOf(this, [this] {
        if (m_link)
            m_link->chipReset(0);
        emit resetOutcome(m_link != nullptr);
    });
}

void KZ_serialportDevice::writeProgress(uint u32Progress)
{
    emit downloadProgress(u32Progress);
}

int KZ_serialportDevice::downloadFirmware()
{
    struct Flag
    {
        std::atomic<bool> &flag;
        explicit Flag(std::atomic<bool> &f)
            : flag(f)
        {
            flag = true;
        }
        ~Flag() { flag = false; }
    } downloading(m_bDownloading);

    // The poll runs in this thread too, so it has always finished here; the
    // wait only guards against a poll entered from elsewhere.
    while (m_bChecking) {
        setErrorMessage(text(TextWaitForCheck));
        QThread::msleep(kCheckWaitMs);
    }
    setErrorMessage(text(TextSuccess));

    if (m_qsPortName.isEmpty())
        return setError(kz_result::NoDevice, text(TextNoDevice));
    if (!m_bOnline)
        return setError(kz_result::NoDevice,
                        text(m_u8Baudrate == 0 ? TextNoBaudrate : TextNoDevice));
    if (!m_link)
        return setError(kz_result::NoDevice, text(TextNoDevice));

    if (m_link->isOpen())
        m_link->closePort();
    int ret = m_link->openPort(m_qsPortName);
    if (ret != 0)
        return setError(ret, text(TextNoDevice));

    uint storageType = 0;
    uint flashSize = 0;
    ret = m_link->readDeviceID(&storageType, nullptr, &flashSize, QByteArray());
    if (ret != 0)
        return setError(ret, text(TextNoInformation));
    if (flashSize < static_cast<uint>(m_qbaFile.size()))
        return setError(kz_result::FlashTooSmall, text(TextFlashTooSmall));

    uint address = 0;
    ret = m_link->queryUpdateAddress(&address);
    if (ret != 0)
        return setError(ret, text(TextNoAddress));
    if (address >= static_cast<uint>(m_qbaFile.size()))
        return setError(kz_result::AddressOutsideFile, text(TextAddressOutsideFile));
    if (address != m_u32CmdZoomAddress)
        return setError(kz_result::AddressMismatch, text(TextAddressMismatch));

    QByteArray image = m_qbaFile;
    const int rest = image.size() % kSectorSize;
    if (rest != 0)
        image.append(QByteArray(kSectorSize - rest, kFillByte));
    ret = m_link->writeFlash(image.mid(static_cast<int>(address)), address, true, kFillByte);
    if (ret != 0)
        return setError(ret, text(TextWriteFailed).arg(ret));
    return setErrorCode(0);
}

void KZ_serialportDevice::watchCurrentThread()
{
    QThread *current = QThread::currentThread();
    if (m_watchedThread == current)
        return;
    if (m_watchedThread)
        disconnect(m_watchedThread.data(), nullptr, this, nullptr);
    m_watchedThread = current;
    // finished is emitted in the ending thread itself: release there.
    connect(current, &QThread::finished, this, &KZ_serialportDevice::releaseThreadResources,
            Qt::DirectConnection);
}

void KZ_serialportDevice::releaseThreadResources()
{
    if (m_pollTimer) {
        m_pollTimer->stop();
        m_pollTimer.reset();
    }
    if (m_link) {
        if (m_link->isOpen())
            m_link->closePort();
        m_link.reset();
    }
}
