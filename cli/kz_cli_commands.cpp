/*
 * Runs the command-line commands over the engine's download session. start() parses the arguments,
 * answers version and help itself, and hands off to the info, list or download command. Info and
 * list finish at once and return their status. Download wires the session, the USB chip queue, the
 * volume watcher and the wait timer, then returns Running so the event loop can drive it:
 * chipOnline, then startDownload, then finished, then resetOutcome if a reset was asked for, then
 * downloadEnded and finally finish(). finish() runs once, guarded by m_finishing; it waits for the
 * session's requests, then shuts the session down and exits the loop with the status.
 */
#include "kz_cli_commands.h"

#include "kz_chip_catalogue.h"
#include "kz_chip_queue.h"
#include "kz_chosen_file.h"
#include "kz_download_session.h"
#include "kz_drive_tracker.h"
#include "kz_file_intake.h"
#include "kz_result.h"
#include "kz_serial_ports.h"
#include "kz_storage.h"
#include "kz_usb_volume_watcher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <cstring>

namespace {

// How long the output may stand still at the end before it is given up.
const int kOutputStallMs = 1000;

// The chip type that a USB device text names; empty for none.
QString chipTypeOf(const QString &device)
{
    // A null chip means the volume's identification is not in the catalogue, so the text is empty
    // and the device is not treated as a chip.
    const kz_chip_catalogue::Chip *chip
        = kz_chip_catalogue::byVolume(kz_drive_tracker::identification(device));
    return chip ? chip->name : QString();
}

// The USB port of a device text's volume; empty when it has none.
QString portOf(const QString &device)
{
    // usbPort takes the device text's first character; the empty check keeps at(0) in range.
    return device.isEmpty() ? QString() : kz_storage::usbPort(device.at(0));
}

} // namespace

kz_cli_commands::kz_cli_commands(QObject *parent)
    : QObject(parent)
{
}

kz_cli_commands::~kz_cli_commands() = default;

// The writers are drained until both are written or have made no progress for kOutputStallMs. When
// stdout failed or stalled, the command's own status is replaced by OutputFailed. An error of 0
// means no system error was recorded, so the stall is blamed on the reader.
int kz_cli_commands::exitStatus(int status)
{
    int error = 0;
    if (kz_cli_reporter::flush(kOutputStallMs, &error))
        return status;
    kz_cli_reporter::error(QStringLiteral("the output could not be written: %1")
                               .arg(error != 0 ? QString::fromLocal8Bit(std::strerror(error))
                                               : QStringLiteral("its reader stopped reading")));
    // A second flush gives the error line its chance on stderr; a stream given up in the first
    // flush is not waited for again.
    kz_cli_reporter::flush(kOutputStallMs);
    return OutputFailed;
}

int kz_cli_commands::start(const QStringList &args)
{
    using Options = kz_cli_arguments::Options;
    QString error;
    // The reporter has not been made for JSON yet, so a usage error is always plain text on
    // stderr. When a command was read before the fault, the hint names it, as in "try 'tk38-cli
    // download --help'".
    if (!kz_cli_arguments::parse(args, m_options, error)) {
        const bool command = m_options.command == Options::Info
            || m_options.command == Options::List || m_options.command == Options::Download;
        kz_cli_reporter::error(
            QStringLiteral("%1; try 'tk38-cli %2--help'")
                .arg(error, command ? args.first() + QLatin1Char(' ') : QString()));
        return UsageError;
    }
    // The reporter can only be made once parsing has told whether JSON output is wanted.
    m_reporter = kz_cli_reporter(m_options.json);
    if (m_options.command == Options::Version) {
        kz_cli_reporter::print(
            QStringLiteral("tk38-cli %1\n").arg(QCoreApplication::applicationVersion()));
        return Success;
    }
    // Help shows the program's help; "COMMAND --help" shows that command's help, chosen by
    // m_options.command.
    if (m_options.command == Options::Help || m_options.commandHelp) {
        kz_cli_reporter::print(kz_cli_arguments::help(m_options.command));
        return Success;
    }
    switch (m_options.command) {
    case Options::Info:
        return runInfo();
    case Options::List:
        return runList();
    case Options::Download:
        return runDownload();
    // Any other command gives UsageError.
    default:
        return UsageError;
    }
}

// Every outcome other than Read reports an ending with a reason key and UsageError, so the callers
// only return.
bool kz_cli_commands::readFile(QByteArray &content)
{
    const QString &path = m_options.file;
    const kz_chosen_file::Reading reading
        = kz_chosen_file::read(path, kz_file_intake::fileFilter());
    switch (reading.outcome) {
    case kz_chosen_file::Read:
        content = reading.content;
        return true;
    case kz_chosen_file::FilterMismatch:
        m_reporter.ending("file_refused",
                          QStringLiteral("%1 is refused: %2").arg(path, reading.refusal),
                          UsageError);
        return false;
    case kz_chosen_file::NotRegularFile:
        // A folder is told apart from other non-regular files only for the wording of the message.
        m_reporter.ending("file_refused",
                          (QFileInfo(path).isDir()
                               ? QStringLiteral("%1 is a folder, not a firmware file: %2")
                               : QStringLiteral("%1 is not a regular file: %2"))
                              .arg(path, reading.refusal),
                          UsageError);
        return false;
    case kz_chosen_file::OpenFailed:
        m_reporter.ending(
            "file_unreadable",
            reading.systemError == ENOENT
                ? QStringLiteral("%1: no such file").arg(path)
                : QStringLiteral("%1 cannot be opened: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(reading.systemError))),
            UsageError);
        return false;
    case kz_chosen_file::ReadFailed:
        m_reporter.ending("file_unreadable",
                          QStringLiteral("%1 cannot be read: %2").arg(path, reading.readError),
                          UsageError);
        return false;
    }
    // Reached only for an outcome that the switch does not list.
    return false;
}

// The file is taken by a session with no loaders loaded, and nothing is downloaded. The intake's
// callback keeps the refusal text, which is shown only when the file is refused. Acceptance gives
// Success; a refusal still prints the info, then gives UsageError.
int kz_cli_commands::runInfo()
{
    QByteArray content;
    if (!readFile(content))
        return UsageError;
    KZ_downloadSession session;
    kz_cli_reporter::Info info;
    const kz_file_intake::Result intake
        = session.takeFile(content, [&info](const QString &text) { info.text = text; });
    const bool accepted = intake.code == kz_result::Success;
    info.file = m_options.file;
    info.size = content.size();
    info.checksum = kz_chosen_file::checksumText(content, false);
    info.code = intake.code;
    // A refused file's format is "unknown"; an accepted file is an "older format" when the intake
    // marks it as a serial file, else a "flash image".
    info.format = !accepted ? QStringLiteral("unknown")
        : intake.serialFile ? QStringLiteral("older format")
                            : QStringLiteral("flash image");
    if (accepted && intake.chip)
        info.chipType = intake.chip->name;
    info.chipKey = intake.chipKey;
    // An upgrade address is shown only for an accepted serial file that has one, not the
    // NoUpgradeAddress marker.
    info.hasAddress = accepted && intake.serialFile
        && intake.upgradeAddress != kz_file_intake::NoUpgradeAddress;
    info.upgradeAddress = intake.upgradeAddress;
    info.usb = intake.usbFile;
    info.serial = intake.serialFile;
    m_reporter.info(info);
    return accepted ? Success : UsageError;
}

// Each drive letter from A to Z is probed. A drive is listed only when it has a device text and
// the catalogue knows its chip type. Every available serial port is listed with its description.
// Always Success.
int kz_cli_commands::runList()
{
    QList<kz_cli_reporter::Chip> usb;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const QString device = kz_drive_tracker::probe(QChar::fromLatin1(letter));
        const QString chipType = chipTypeOf(device);
        if (!device.isEmpty() && !chipType.isEmpty())
            usb << kz_cli_reporter::Chip {kz_drive_tracker::deviceName(device), portOf(device),
                                          chipType};
    }
    QList<kz_cli_reporter::Entry> serial;
    for (const kz_serial_ports::Port &port : kz_serial_ports::availablePorts())
        serial << qMakePair(port.portName, port.description);
    m_reporter.list(usb, serial);
    return Success;
}

int kz_cli_commands::runDownload()
{
    QByteArray content;
    if (!readFile(content))
        return UsageError;

    const bool usb = kz_cli_arguments::isUsbChannel(m_options.channel);
    if (!usb) {
        // The channel may be given as the port's listed name or as its system location. If several
        // ports match, the last one wins.
        for (const kz_serial_ports::Port &port : kz_serial_ports::availablePorts()) {
            if (port.portName == m_options.channel
                || kz_serial_ports::systemLocation(port.portName) == m_options.channel)
                m_port = port.portName;
        }
        // A serial port that is not found is refused before any session is made.
        if (m_port.isEmpty()) {
            m_reporter.ending("unknown_port",
                              QStringLiteral("unknown port '%1'; 'tk38-cli list' shows the ports")
                                  .arg(m_options.channel),
                              UsageError);
            return UsageError;
        }
    }

    m_session = new KZ_downloadSession(this);
    m_session->loadLoaders();
    QString message;
    const kz_file_intake::Result intake
        = m_session->takeFile(content, [&message](const QString &text) { message = text; });
    // The code is shown by number and name, followed by the intake's own text.
    if (intake.code != kz_result::Success) {
        m_reporter.ending("file_refused",
                          QStringLiteral("%1 is refused, code %2: %3")
                              .arg(m_options.file, kz_cli_reporter::codeText(intake.code), message),
                          UsageError);
        return UsageError;
    }
    // On success the intake names a chip. Its name is the type that the queue accepts and that the
    // other-chip text quotes.
    m_chipType = intake.chip->name;

    const KZ_downloadSession::Channel channel
        = usb ? KZ_downloadSession::UsbChannel : KZ_downloadSession::SerialChannel;
    // A file accepted by the intake may still be refused for the chosen channel; a non-empty text
    // is that refusal.
    const QString refusal = m_session->fileCheck(channel);
    if (!refusal.isEmpty()) {
        m_reporter.ending(
            "file_refused",
            QStringLiteral("%1 on %2: %3").arg(m_options.file, channelName(), refusal), UsageError);
        return UsageError;
    }

    using Progress = kz_cli_reporter::Progress;
    m_reporter.setProgress(
        m_options.progress == kz_cli_arguments::Options::ProgressSteps      ? Progress::Steps
            : m_options.progress == kz_cli_arguments::Options::ProgressNone ? Progress::None
                                                                            : Progress::All);
    m_reporter.setSerialChannel(!usb);
    // Only USB has a queue, so m_queue stays null on the serial channel and is checked before each
    // use.
    if (usb) {
        // Made before the view's own connection: the chip it takes is known
        // to it when the view starts the download.
        m_queue = new KZ_chipQueue(m_session, this);
        m_queue->setChipType(m_chipType);
        m_queue->setDeviceFilter(m_options.device);
        // Every chip of another type is noted as it comes. Only the first text is kept, to explain
        // a wait that ends without a chip.
        connect(m_queue, &KZ_chipQueue::otherChipType, this,
                [this](const QString &device, const QString &found) {
                    const QString text
                        = QStringLiteral("%1: a %2 chip; the file is for %3: not taken")
                              .arg(kz_drive_tracker::deviceName(device), found, m_chipType);
                    if (m_otherChip.isEmpty())
                        m_otherChip = text;
                    m_reporter.note(text);
                });
    }
    connect(m_session, &KZ_downloadSession::chipOnline, this, &kz_cli_commands::chipOnline);
    connect(m_session, &KZ_downloadSession::progress, this,
            [this](uint percent, const QString &step) {
                // The percent is clamped before the cast, so 130 is reported as 100.
                m_reporter.progress(static_cast<int>(qMin(percent, 100u)), step);
            });
    connect(m_session, &KZ_downloadSession::finished, this, &kz_cli_commands::finished);
    connect(m_session, &KZ_downloadSession::resetOutcome, this, &kz_cli_commands::resetOutcome);
    // A port that cannot be opened ends the run with NoChip, unless the run is already finishing.
    connect(m_session, &KZ_downloadSession::portOpenFailed, this, [this](const QString &text) {
        if (m_finishing)
            return;
        m_reporter.ending("port_open_failed", QStringLiteral("%1 (%2)").arg(text, m_port), NoChip);
        finish(NoChip);
    });
    m_session->start();

    // The waiting line comes before the channel is used, so it precedes any online line.
    m_reporter.waiting(channelName(), m_options.loop, m_options.waitSeconds, m_options.device);
    m_session->useChannel(channel, m_port, static_cast<quint8>(m_options.baud));
    // Arrivals go straight to the queue. Removals pass through usbRemoved() first, so a chip shown
    // online can be reported offline.
    if (usb) {
        m_volumes = new KZ_usbVolumeWatcher(this);
        connect(m_volumes, &KZ_usbVolumeWatcher::arrived, m_queue, &KZ_chipQueue::volumeArrived);
        connect(m_volumes, &KZ_usbVolumeWatcher::removed, this, &kz_cli_commands::usbRemoved);
        m_volumes->start();
    }

    // With --loop there is no wait limit; only a signal ends the run.
    if (!m_options.loop) {
        if (m_options.waitSeconds == 0) {
            // What is there already: the arrivals and the opening made so far,
            // once their controllers have handled them.
            m_session->whenRequestsDone([this] { waitExpired(); });
        } else {
            m_waitTimer = new QTimer(this);
            m_waitTimer->setSingleShot(true);
            // A coarse timer may end the wait up to 5 % early.
            m_waitTimer->setTimerType(Qt::PreciseTimer);
            connect(m_waitTimer, &QTimer::timeout, this, &kz_cli_commands::waitExpired);
            m_waitTimer->start(m_options.waitSeconds * 1000);
        }
    }
    // The exit status comes later, through QCoreApplication::exit() in finish().
    return Running;
}

QString kz_cli_commands::channelName() const
{
    return m_port.isEmpty() ? QStringLiteral("usb") : m_port;
}

// take() removes the entry, so each online chip is reported offline at most once, and only with
// --loop. The queue hears of the removal in every case.
void kz_cli_commands::usbRemoved(QString device)
{
    const QString name = m_shownOnline.take(device);
    if (m_options.loop && !name.isEmpty())
        m_reporter.offline(channelName(), name);
    m_queue->volumeRemoved(device);
}

// A repeated state, or any state while finishing, is ignored.
void kz_cli_commands::chipOnline(bool online, QString device)
{
    if (online == m_online || m_finishing)
        return;
    m_online = online;
    const bool usb = m_session->channel() == KZ_downloadSession::UsbChannel;
    if (!online) {
        // A USB chip given up after its download may stay attached: it is
        // offline once it is removed (usbRemoved()).
        if (m_options.loop && !usb)
            m_reporter.offline(channelName(), m_onlineDevice);
        return;
    }
    m_onlineText = device;
    // On USB the shown name is the device name; on serial it is the port.
    m_onlineDevice = usb ? kz_drive_tracker::deviceName(device) : m_port;
    m_onlinePort = usb ? portOf(device) : QString();
    if (usb)
        m_shownOnline.insert(device, m_onlineDevice);
    m_reporter.online(channelName(), m_onlineDevice, m_onlinePort,
                      usb ? chipTypeOf(device) : QString());
    // Without --loop only the first chip to come online is downloaded. Later chips are reported
    // but left alone. A busy outcome is not counted in m_downloads, so it does not block the next
    // chip.
    if (!m_options.loop && m_downloads > 0)
        return;
    startDownload();
}

// Busy leaves things as they are. A refusal ends a single run with DownloadFailed. In loop mode
// the refusal is printed and the queue released, so the next chip can come. Only Started resets
// the progress state and starts the clock.
void kz_cli_commands::startDownload()
{
    QString refusal;
    switch (m_session->startDownload(static_cast<quint8>(m_options.baud), &refusal)) {
    case KZ_downloadSession::Busy:
        return;
    case KZ_downloadSession::Refused:
        if (!m_options.loop) {
            m_reporter.ending("download_refused", refusal, DownloadFailed);
            finish(DownloadFailed);
            return;
        }
        kz_cli_reporter::error(refusal);
        if (m_queue)
            m_queue->release();
        return;
    case KZ_downloadSession::Started:
        break;
    }
    m_reporter.downloadStarted();
    m_clock.start();
}

void kz_cli_commands::finished(int code, QString message)
{
    // The time is measured from startDownload()'s m_clock.start().
    const double seconds = static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
    // A busy outcome is not counted as a download. A signal that was held off ends the run now,
    // and a single run whose wait has already expired ends as having no chip.
    if (m_queue && code == kz_result::Busy) {
        // Another process downloads this chip: left to it, no failure.
        m_reporter.busy(m_onlineDevice, m_onlinePort, message);
        m_queue->release();
        if (m_signal != 0)
            endOnSignal();
        else if (!m_options.loop && m_waitOver)
            endWithoutChip();
        return;
    }
    // Every other outcome counts; a non-zero code also counts as a failure.
    ++m_downloads;
    if (code != 0)
        ++m_failed;
    m_code = code;
    m_message = message;
    m_seconds = seconds;
    // The code, message and time are kept in members so downloadEnded() can report them after the
    // reset.
    if (code == 0 && m_options.reset) {
        // The result waits for the reset's outcome.
        m_resetPending = true;
        m_session->resetChip();
        return;
    }
    downloadEnded(kz_cli_reporter::Reset::NotAsked);
}

void kz_cli_commands::resetOutcome(bool sent)
{
    // An outcome that arrives with no reset pending is ignored.
    if (!m_resetPending)
        return;
    m_resetPending = false;
    if (!sent)
        m_reporter.resetNotSent(m_onlineDevice);
    downloadEnded(sent ? kz_cli_reporter::Reset::Sent : kz_cli_reporter::Reset::NotSent);
}

// A single run ends with Success for code 0, else DownloadFailed. In loop mode the queue is
// released for the next chip, and a signal held off during the download ends the run now.
void kz_cli_commands::downloadEnded(kz_cli_reporter::Reset reset)
{
    m_reporter.result(m_code, m_message, m_seconds, m_options.file, m_onlineDevice, m_onlinePort,
                      reset);
    if (!m_options.loop) {
        finish(m_code == 0 ? Success : DownloadFailed);
        return;
    }
    if (m_queue)
        m_queue->release();
    if (m_signal != 0)
        endOnSignal();
}

void kz_cli_commands::waitExpired()
{
    if (m_finishing)
        return;
    // m_waitOver lets a later busy outcome end the wait.
    m_waitOver = true;
    // A download that runs decides the ending; one left to another process
    // ends the wait at its end.
    if (m_downloads > 0 || m_resetPending || m_session->isDownloadRunning())
        return;
    endWithoutChip();
}

// The text reads, for example, "no chip came online on usb (device X) within 30 s". When a chip of
// another type was seen, the reason becomes other_chip_type and that chip's text is added.
void kz_cli_commands::endWithoutChip()
{
    const QString where = m_options.device.isEmpty()
        ? channelName()
        : QStringLiteral("%1 (device %2)").arg(channelName(), m_options.device);
    const QString text = QStringLiteral("no chip came online on %1 within %2 s")
                             .arg(where)
                             .arg(m_options.waitSeconds);
    if (m_otherChip.isEmpty())
        m_reporter.ending("no_chip", text, NoChip);
    else
        m_reporter.ending("other_chip_type", QStringLiteral("%1; %2").arg(text, m_otherChip),
                          NoChip);
    finish(NoChip);
}

// The signal is stored in every case. While a download or its reset runs, the run only says so;
// finished() or downloadEnded() ends it afterwards through endOnSignal().
void kz_cli_commands::quitRequested(int signalNumber)
{
    if (m_finishing)
        return;
    m_signal = signalNumber;
    if (m_session && (m_session->isDownloadRunning() || m_resetPending)) {
        kz_cli_reporter::error(
            QStringLiteral("signal %1: the download runs to its end").arg(signalNumber));
        return;
    }
    endOnSignal();
}

// In loop mode, after at least one download, the summary tells the story: DownloadFailed if any
// download failed, else Success, with no signal line. Otherwise the status is 128 plus the signal
// number, so SIGINT (2) gives 130. The signal ending line is written only without --loop.
void kz_cli_commands::endOnSignal()
{
    if (m_options.loop && m_downloads > 0) {
        finish(m_failed > 0 ? DownloadFailed : Success);
        return;
    }
    if (!m_options.loop)
        m_reporter.ending("signal", QStringLiteral("signal %1 while waiting").arg(m_signal),
                          128 + m_signal);
    finish(128 + m_signal);
}

// Any call after the first is ignored. Stopping the timer and the volume watcher keeps new chips
// and timeouts out while the session's requests are finishing.
void kz_cli_commands::finish(int status)
{
    if (m_finishing)
        return;
    m_finishing = true;
    if (m_waitTimer)
        m_waitTimer->stop();
    if (m_volumes)
        m_volumes->stop();
    // Every request (a reset included) carried out, then the summary, the
    // last line, and at once the port given up and closed (a removal stops
    // the link's exchange at once, also a reset's), without the window's
    // pause for the presence poll, and the end.
    const auto end = [this, status] {
        if (m_options.loop)
            m_reporter.summary(m_downloads, m_failed);
        if (m_session)
            m_session->shutdown(0);
        QCoreApplication::exit(status);
    };
    // Info and list make no session, so they end at once.
    if (m_session)
        m_session->whenRequestsDone(end);
    else
        end();
}
