/*
 * Runs the command-line tool: parses the arguments into Options, then prints help or version,
 * reports what the file intake makes of a file, lists serial ports and USB chips, or downloads
 * through a KZ_downloadSession. info and list run straight through and return their exit status.
 * download sets up the session, its controllers and a wait, then returns Running, and the event
 * loop drives it through usbArrived and usbRemoved, controllerOnline, progress and finished. Every
 * way out of a running download goes through finish(), which waits for the session's requests,
 * gives up the serial port, shuts the session down and exits the application with the status.
 * Results go to stdout and progress and diagnostics to stderr, as plain text or as one JSON object
 * per line.
 */
#include "kz_cli.h"

#include "kz_file.h"
#include "kz_file_edit.h"
#include "kz_result.h"
#include "kz_serial_ports.h"
#include "kz_usb_volume_watcher.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPair>
#include <QTimer>
#include <QVector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char *const kProgram = "tk38-cli";
// Whole seconds that a wait may last (its milliseconds fit an int).
const int kMaxWaitSeconds = 2147483;
// The USB controller erases up to this percentage, then writes.
const int kUsbEraseShare = 50;
// Width of the progress bar in characters; the filled cells are percent * 30 / 100, so 50 % fills
// 15.
const int kBarWidth = 30;

const char *const kUsage = "Usage:\n"
                           "  tk38-cli info FILE [--json]\n"
                           "  tk38-cli list [--json]\n"
                           "  tk38-cli download FILE [--channel usb|PORT] [--baud N] [--wait "
                           "SECONDS] [--reset] [--loop] [--json]\n"
                           "  tk38-cli --help | --version\n"
                           "  tk38-cli COMMAND --help\n";

const char *const kHelp
    = "tk38-cli: firmware downloads for zy66, ko48, ko25 and ko78 chips over USB or a\n"
      "serial port, on the window's own file intake, checks and controllers.\n\n"
      "Commands:\n"
      "  info      what the tool makes of a firmware file\n"
      "  list      the channels and the USB chips attached\n"
      "  download  download a file into a chip that comes online\n\n"
      "Exit status: 0 success, 1 a download failed, 2 usage error or file refused,\n"
      "3 no chip came online within --wait, 129/130/143 SIGHUP/SIGINT/SIGTERM while no\n"
      "download ran.\n"
      "'tk38-cli COMMAND --help' describes a command.\n";

const char *const kInfoHelp = "Usage: tk38-cli info FILE [--json]\n\n"
                              "What the window's file intake makes of FILE: accepted or refused "
                              "(with the\nwindow's text), its format, chip type, chip key and "
                              "upgrade address, the\nchannels that take it, its size and its "
                              "checksum \"XXXX-XXXXXXXX\".\n"
                              "Exit status 0 when the file is accepted, else 2.\n";

const char *const kListHelp = "Usage: tk38-cli list [--json]\n\n"
                              "The channels the window offers (usb and each serial port, named "
                              "as --channel\ntakes it) and every USB volume that answers as a "
                              "chip, with its chip type.\n";

const char *const kDownloadHelp
    = "Usage: tk38-cli download FILE [--channel usb|PORT] [--baud N] [--wait SECONDS]\n"
      "                            [--reset] [--loop] [--json]\n\n"
      "Waits for a chip to come online on the channel and downloads FILE into it, with\n"
      "every check the window makes on that channel.\n"
      "  --channel usb|PORT  usb (default) or a serial port as 'tk38-cli list' names it\n"
      "  --baud N            baud rate in units of 10,000 baud, 1 to 255; required on a\n"
      "                      serial port (100: 1,000,000 baud)\n"
      "  --wait SECONDS      how long to wait for a chip (default 30; 0: only a chip\n"
      "                      that is there already)\n"
      "  --reset             reset the chip after a successful download\n"
      "  --loop              download every chip that comes online until SIGINT or\n"
      "                      SIGTERM; a chip must go offline and come back before it\n"
      "                      is downloaded again\n"
      "  --json              one JSON object per line on stdout\n"
      "Progress goes to stderr, the result to stdout.\n";

// Every write is flushed at once, so lines on stdout and stderr keep their order when both go to
// one terminal or pipe, and a bar redrawn with a carriage return shows immediately.
void writeTo(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// One JSON object in the order its keys are added.
class JsonLine
{
public:
    // The "event" key is always the first in the line.
    explicit JsonLine(const char *event) { add("event", QString::fromLatin1(event)); }
    JsonLine &add(const char *key, const QJsonValue &value)
    {
        m_items.append(qMakePair(QString::fromLatin1(key), value));
        return *this;
    }
    QString text() const
    {
        // Keys are written in the order they were added, which a QJsonObject would sort; a key
        // added twice would appear twice.
        QString line = QStringLiteral("{");
        for (int i = 0; i < m_items.size(); ++i) {
            if (i > 0)
                line += QLatin1Char(',');
            line += encode(m_items.at(i).first) + QLatin1Char(':') + encode(m_items.at(i).second);
        }
        return line + QLatin1Char('}');
    }

private:
    static QString encode(const QJsonValue &value)
    {
        // The toolkit writes arrays only: one element, its brackets cut off.
        const QByteArray array = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    }
    QVector<QPair<QString, QJsonValue>> m_items;
};

QString hex(quint32 value, int width)
{
    // Example: hex(0x1C02000, 8) gives "0x01c02000"; base 16 writes lower-case digits and pads
    // with zeros to the width.
    return QStringLiteral("0x%1").arg(value, width, 16, QLatin1Char('0'));
}

QString codeText(int code)
{
    // The code as a number, then in parentheses the name kz_result gives it.
    return QStringLiteral("%1 (%2)").arg(code).arg(QString::fromLatin1(kz_result::name(code)));
}

bool isUsbChannel(const QString &channel)
{
    // Compared without case, so "USB" also selects the USB channel; any other text names a serial
    // port.
    return channel.compare(QLatin1String("usb"), Qt::CaseInsensitive) == 0;
}

// A whole number in decimal digits only (no sign, no spaces); false when the
// text is none or larger than max.
bool readNumber(const QString &text, int max, int &value)
{
    // At most ten digits keeps the number within a qint64, so toLongLong cannot overflow before
    // the max check; "0000000255" is ten digits and reads as 255.
    if (text.isEmpty() || text.size() > 10)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const qint64 number = text.toLongLong();
    if (number > max)
        return false;
    // value is written only on success, so the caller's earlier value stays when the text is
    // refused.
    value = static_cast<int>(number);
    return true;
}

} // namespace

KZ_cli::KZ_cli(QObject *parent)
    : QObject(parent)
{
}

KZ_cli::~KZ_cli() = default;

bool KZ_cli::parse(const QStringList &args, Options &options, QString &error)
{
    // Options is reset first; a failure after the command is recognised leaves that command set,
    // and start() uses it to name the command in its hint.
    options = Options();
    if (args.isEmpty()) {
        error = QStringLiteral("a command is missing");
        return false;
    }
    const QString first = args.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        options.command = Options::Help;
    } else if (first == QLatin1String("--version")) {
        options.command = Options::Version;
    } else if (first == QLatin1String("info")) {
        options.command = Options::Info;
    } else if (first == QLatin1String("list")) {
        options.command = Options::List;
    } else if (first == QLatin1String("download")) {
        options.command = Options::Download;
    } else if (first.startsWith(QLatin1Char('-'))) {
        error = QStringLiteral("unknown option '%1' before the command").arg(first);
        return false;
    } else {
        error = QStringLiteral("unknown command '%1'").arg(first);
        return false;
    }
    if (options.command == Options::Help || options.command == Options::Version) {
        if (args.size() > 1) {
            error = QStringLiteral("unexpected argument '%1' after %2").arg(args.at(1), first);
            return false;
        }
        return true;
    }
    const QStringList rest = args.mid(1);
    // COMMAND --help wins over whatever else is there.
    if (rest.contains(QLatin1String("--help")) || rest.contains(QLatin1String("-h"))) {
        options.commandHelp = true;
        return true;
    }

    const bool download = options.command == Options::Download;
    bool baudGiven = false;
    bool onlyFiles = false;
    for (int i = 0; i < rest.size(); ++i) {
        QString arg = rest.at(i);
        // Arguments are read in order; after "--" every one is taken as a file, and a lone "-" is
        // a file as well.
        if (!onlyFiles && arg == QLatin1String("--")) {
            onlyFiles = true;
            continue;
        }
        if (onlyFiles || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            // list takes no file and the other commands exactly one; a second file is an error
            // rather than replacing the first.
            if (options.command == Options::List || !options.file.isEmpty()) {
                error = QStringLiteral("unexpected argument '%1'").arg(arg);
                return false;
            }
            options.file = arg;
            continue;
        }
        QString value;
        bool inlineValue = false;
        const int equals = arg.indexOf(QLatin1Char('='));
        // equals > 2 needs at least one name character after "--", so "--=x" is not split and ends
        // as an unknown option.
        if (arg.startsWith(QLatin1String("--")) && equals > 2) {
            value = arg.mid(equals + 1);
            arg = arg.left(equals);
            inlineValue = true;
        }
        // --channel, --baud, --wait, --reset and --loop belong to download only and are unknown
        // options for info and list; --json is taken by every command.
        const bool takesValue = download
            && (arg == QLatin1String("--channel") || arg == QLatin1String("--baud")
                || arg == QLatin1String("--wait"));
        const bool flag = arg == QLatin1String("--json")
            || (download && (arg == QLatin1String("--reset") || arg == QLatin1String("--loop")));
        if (!takesValue && !flag) {
            error = QStringLiteral("unknown option '%1' for %2").arg(arg, first);
            return false;
        }
        if (flag) {
            if (inlineValue) {
                error = QStringLiteral("%1 takes no value").arg(arg);
                return false;
            }
            if (arg == QLatin1String("--json"))
                options.json = true;
            else if (arg == QLatin1String("--reset"))
                options.reset = true;
            else
                options.loop = true;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= rest.size()) {
                error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            // The next argument is the value even when it begins with '-': "--wait -1" takes "-1",
            // which readNumber then refuses.
            value = rest.at(++i);
        }
        if (arg == QLatin1String("--channel")) {
            if (value.isEmpty()) {
                error = QStringLiteral("--channel needs usb or a serial port");
                return false;
            }
            // A repeated option simply overwrites, so its last value counts.
            options.channel = value;
        } else if (arg == QLatin1String("--baud")) {
            // Example: --baud 100 means 1,000,000 baud; 0 passes readNumber but is refused by the
            // lower bound.
            if (!readNumber(value, 255, options.baud) || options.baud < 1) {
                error = QStringLiteral("--baud takes 1 to 255 (units of 10,000 baud), not '%1'")
                            .arg(value);
                return false;
            }
            baudGiven = true;
        } else {
            // kMaxWaitSeconds keeps the timer's milliseconds within an int: 2147483 * 1000 =
            // 2147483000, below 2147483647.
            if (!readNumber(value, kMaxWaitSeconds, options.waitSeconds)) {
                error = QStringLiteral("--wait takes whole seconds from 0 to %1, not '%2'")
                            .arg(kMaxWaitSeconds)
                            .arg(value);
                return false;
            }
        }
    }
    if (options.command != Options::List && options.file.isEmpty()) {
        error = QStringLiteral("FILE is missing");
        return false;
    }
    // Only a serial channel needs --baud; on USB the baud value is left as it is.
    if (download && !isUsbChannel(options.channel) && !baudGiven) {
        error = QStringLiteral("--baud is required on the serial channel %1").arg(options.channel);
        return false;
    }
    return true;
}

int KZ_cli::start(const QStringList &args)
{
    QString error;
    if (!parse(args, m_options, error)) {
        // The hint names the command when one was recognised, e.g. "try 'tk38-cli download
        // --help'", and otherwise points at the global help.
        const bool command = m_options.command == Options::Info
            || m_options.command == Options::List || m_options.command == Options::Download;
        err(QStringLiteral("%1: %2; try '%1 %3--help'")
                .arg(QString::fromLatin1(kProgram), error,
                     command ? args.first() + QLatin1Char(' ') : QString()));
        return UsageError;
    }
    switch (m_options.command) {
    case Options::Help:
        writeTo(stdout, QString::fromLatin1(kHelp) + QLatin1Char('\n') + QLatin1String(kUsage));
        return Success;
    case Options::Version:
        writeTo(stdout,
                QStringLiteral("%1 %2\n").arg(QString::fromLatin1(kProgram),
                                              QCoreApplication::applicationVersion()));
        return Success;
    case Options::Info:
        if (m_options.commandHelp) {
            writeTo(stdout, QString::fromLatin1(kInfoHelp));
            return Success;
        }
        return runInfo();
    case Options::List:
        if (m_options.commandHelp) {
            writeTo(stdout, QString::fromLatin1(kListHelp));
            return Success;
        }
        return runList();
    case Options::Download:
        if (m_options.commandHelp) {
            writeTo(stdout, QString::fromLatin1(kDownloadHelp));
            return Success;
        }
        return runDownload();
    case Options::NoCommand:
        break;
    }
    return UsageError;
}

void KZ_cli::out(const QString &line)
{
    writeTo(stdout, line + QLatin1Char('\n'));
}

void KZ_cli::err(const QString &line)
{
    writeTo(stderr, line + QLatin1Char('\n'));
}

bool KZ_cli::readFile(QByteArray &content)
{
    const QString &path = m_options.file;
    const QFileInfo info(path);
    const QString program = QString::fromLatin1(kProgram);
    // exists() follows a symbolic link, so a dangling link is not reported as missing here and
    // goes on to openRegular.
    if (!info.exists() && !info.isSymLink()) {
        err(QStringLiteral("%1: %2: no such file").arg(program, path));
        return false;
    }
    if (info.isDir()) {
        err(QStringLiteral("%1: %2 is a folder, not a firmware file").arg(program, path));
        return false;
    }
    // Only a regular file is read: a FIFO or a device would never end.
    KZ_File file;
    int systemError = 0;
    switch (KZ_File::openRegular(path, file, QIODevice::ReadOnly, &systemError)) {
    case KZ_File::NotRegularFile:
        err(QStringLiteral("%1: %2 is not a regular file").arg(program, path));
        return false;
    case KZ_File::RegularOpenFailed:
        err(QStringLiteral("%1: %2 cannot be opened: %3")
                .arg(program, path, QString::fromLocal8Bit(std::strerror(systemError))));
        return false;
    case KZ_File::RegularOpened:
        break;
    }
    // A read failure does not show in the returned bytes: the file's error code is fetched, and on
    // failure false is returned whatever content holds.
    content = file.readData(&file);
    const int code = file.getErrorCode();
    file.close();
    if (code != 0) {
        err(QStringLiteral("%1: %2 cannot be read: %3").arg(program, path, file.getErrorMessage()));
        return false;
    }
    return true;
}

int KZ_cli::runInfo()
{
    QByteArray content;
    if (!readFile(content))
        return UsageError;
    // A local session without its loaders loaded serves only for its file intake; nothing is
    // downloaded.
    KZ_downloadSession session;
    QString message;
    const kz_file_intake::Result intake
        = session.takeFile(content, [&message](const QString &text) { message = text; });
    const bool accepted = intake.code == kz_result::Success;
    // An accepted file is "older format" when the intake marks it as a serial file, otherwise a
    // flash image.
    const QString format = !accepted ? QStringLiteral("unknown")
        : intake.serialFile          ? QStringLiteral("older format")
                                     : QStringLiteral("flash image");
    // The upgrade address is shown only for an accepted older-format file that carries one.
    const bool hasAddress = accepted && intake.serialFile
        && intake.upgradeAddress != kz_file_intake::NoUpgradeAddress;
    const QString checksum = kz_file_edit::checksumText(content, false);

    if (m_options.json) {
        JsonLine line("info");
        line.add("file", m_options.file)
            .add("size", static_cast<double>(content.size()))
            .add("checksum", checksum)
            .add("result", intake.code)
            .add("text", accepted ? QString() : message)
            .add("format", format)
            .add("chip_type",
                 intake.chip && accepted ? QJsonValue(intake.chip->name)
                                         : QJsonValue(QJsonValue::Null));
        // chip_key and upgrade_address are left out of the object when they do not apply, rather
        // than written as null.
        if (accepted)
            line.add("chip_key", intake.chipKey);
        if (hasAddress)
            line.add("upgrade_address", static_cast<double>(intake.upgradeAddress));
        line.add("usb", intake.usbFile).add("uart", intake.serialFile);
        out(line.text());
    } else {
        out(QStringLiteral("file: %1").arg(m_options.file));
        out(QStringLiteral("size: %1 bytes").arg(content.size()));
        out(QStringLiteral("checksum: %1").arg(checksum));
        if (!accepted) {
            out(QStringLiteral("result: refused, code %1: %2").arg(codeText(intake.code), message));
        } else {
            out(QStringLiteral("result: accepted"));
            out(QStringLiteral("format: %1").arg(format));
            out(QStringLiteral("chip type: %1").arg(intake.chip->name));
            out(QStringLiteral("chip key: %1").arg(hex(intake.chipKey, 4)));
            if (hasAddress)
                out(QStringLiteral("upgrade address: %1").arg(hex(intake.upgradeAddress, 8)));
            QStringList channels;
            if (intake.usbFile)
                channels << QStringLiteral("usb");
            if (intake.serialFile)
                channels << QStringLiteral("serial");
            out(QStringLiteral("channels: %1").arg(channels.join(QStringLiteral(", "))));
        }
    }
    return accepted ? Success : UsageError;
}

int KZ_cli::runList()
{
    QJsonArray usb;
    QStringList usbLines;
    // Drive letters A to Z are probed one after another; only a volume that gives a device text
    // and a chip type is listed.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const QString device = KZ_usbVolumeWatcher::probe(QChar::fromLatin1(letter));
        const QString chipType = KZ_usbVolumeWatcher::chipTypeOf(device);
        if (device.isEmpty() || chipType.isEmpty())
            continue;
        const QString name = KZ_usbVolumeWatcher::deviceName(device);
        QJsonObject entry;
        entry.insert(QStringLiteral("device"), name);
        entry.insert(QStringLiteral("chip_type"), chipType);
        usb.append(entry);
        usbLines << QStringLiteral("  %1  %2").arg(name, chipType);
    }
    QJsonArray serial;
    QStringList serialLines;
    for (const kz_serial_ports::Port &port : kz_serial_ports::availablePorts()) {
        QJsonObject entry;
        entry.insert(QStringLiteral("port"), port.portName);
        entry.insert(QStringLiteral("description"), port.description);
        serial.append(entry);
        serialLines << QStringLiteral("%1  (%2)").arg(port.portName, port.description);
    }
    if (m_options.json) {
        out(JsonLine("list").add("usb", usb).add("serial", serial).text());
    } else {
        // In text, the "usb" channel line comes first with its chip volumes indented under it,
        // then one line per serial port.
        out(QStringLiteral("usb"));
        for (const QString &line : qAsConst(usbLines))
            out(line);
        for (const QString &line : qAsConst(serialLines))
            out(line);
    }
    return Success;
}

int KZ_cli::runDownload()
{
    const QString program = QString::fromLatin1(kProgram);
    QByteArray content;
    if (!readFile(content))
        return UsageError;

    const bool usb = isUsbChannel(m_options.channel);
    if (!usb) {
        for (const kz_serial_ports::Port &port : kz_serial_ports::availablePorts()) {
            // A port matches by its name or by its system location; when several match, the last
            // one in the list wins.
            if (port.portName == m_options.channel
                || kz_serial_ports::systemLocation(port.portName) == m_options.channel)
                m_port = port.portName;
        }
        if (m_port.isEmpty()) {
            err(QStringLiteral("%1: unknown port '%2'; '%1 list' shows the ports")
                    .arg(program, m_options.channel));
            return UsageError;
        }
    }

    // Owned by this object, the session lives until the application exits.
    m_session = new KZ_downloadSession(this);
    m_session->loadLoaders();
    QString message;
    const kz_file_intake::Result intake
        = m_session->takeFile(content, [&message](const QString &text) { message = text; });
    if (intake.code != kz_result::Success) {
        err(QStringLiteral("%1: %2 is refused, code %3: %4")
                .arg(program, m_options.file, codeText(intake.code), message));
        return UsageError;
    }
    // The file's chip type, used by usbArrived to name a volume of another type.
    m_chipType = intake.chip->name;

    // As the window starts: USB first, then the channel chosen.
    m_session->useUsbChannel();
    if (!usb)
        m_session->useSerialChannel();
    const QString refusal = m_session->fileCheck();
    if (!refusal.isEmpty()) {
        err(QStringLiteral("%1: %2 on %3: %4")
                .arg(program, m_options.file, channelName(), refusal));
        return UsageError;
    }

    // The bar redrawn with carriage returns is used only when stderr is a terminal and the output
    // is not JSON.
    m_tty = !m_options.json && ::isatty(STDERR_FILENO) == 1;
    KZ_usbDevice *usbDevice = m_session->usbDevice();
    KZ_serialportDevice *serialDevice = m_session->serialDevice();
    // Both controllers report to the same slots by signal name; controllerOnline tells them apart
    // through sender().
    for (QObject *controller :
         {static_cast<QObject *>(usbDevice), static_cast<QObject *>(serialDevice)}) {
        connect(controller, SIGNAL(downloadProgress(uint)), this, SLOT(progress(uint)));
        connect(controller, SIGNAL(downloadFinished(int, QString)), this,
                SLOT(finished(int, QString)));
        connect(controller, SIGNAL(deviceOnline(bool)), this, SLOT(controllerOnline(bool)));
    }
    connect(serialDevice, &KZ_serialportDevice::serialPortOpenStatus, this, [this](bool open) {
        // Only a failed opening ends the run, as if no chip came; a successful opening is left to
        // the chip coming online.
        if (open || !m_session->serialDevice()->openingState().openFailed)
            return;
        err(QStringLiteral("%1 (%2)").arg(m_session->portOpenFailure(), m_port));
        finish(NoChip);
    });
    m_session->start();

    // The waiting message goes to stdout in JSON mode and is a diagnostic on stderr otherwise.
    if (m_options.json) {
        out(JsonLine("waiting").add("channel", channelName()).text());
    } else if (m_options.loop) {
        err(QStringLiteral("waiting for chips on %1 (SIGINT or SIGTERM ends)").arg(channelName()));
    } else {
        err(QStringLiteral("waiting up to %1 s for a chip on %2")
                .arg(m_options.waitSeconds)
                .arg(channelName()));
    }

    if (usb) {
        m_volumes = new KZ_usbVolumeWatcher(this);
        connect(m_volumes, &KZ_usbVolumeWatcher::arrived, this, &KZ_cli::usbArrived);
        connect(m_volumes, &KZ_usbVolumeWatcher::removed, this, &KZ_cli::usbRemoved);
        m_volumes->start();
    } else {
        m_session->openSerialPort(m_port, static_cast<quint8>(m_options.baud));
    }

    // With --loop no wait is set up: the run lasts until a signal.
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
            connect(m_waitTimer, &QTimer::timeout, this, &KZ_cli::waitExpired);
            // Example: --wait 30 starts a 30000 ms single-shot timer; waitExpired does nothing if
            // a chip was online before it fires.
            m_waitTimer->start(m_options.waitSeconds * 1000);
        }
    }
    // Running carries no exit status yet; finish() later ends the event loop with one.
    return Running;
}

QString KZ_cli::channelName() const
{
    return m_port.isEmpty() ? QStringLiteral("usb") : m_port;
}

void KZ_cli::usbArrived(QString device)
{
    // The USB controller takes only a chip of the file's type; the one it
    // leaves is named here.
    const QString found = KZ_usbVolumeWatcher::chipTypeOf(device);
    // The first two characters, the letter and ':', are dropped, so the rest must begin with the
    // file's chip type; a volume without any chip type is passed on without a message.
    if (!found.isEmpty() && !device.mid(2).startsWith(m_chipType))
        err(QStringLiteral("%1: a %2 chip; the file is for %3: not taken")
                .arg(KZ_usbVolumeWatcher::deviceName(device), found, m_chipType));
    // Every arrival is passed on, whatever its chip; the controller decides whether to take it.
    m_session->usbVolumeArrived(device);
}

void KZ_cli::usbRemoved(QString device)
{
    m_session->usbVolumeRemoved(device);
}

void KZ_cli::controllerOnline(bool online)
{
    // The serial controller's signal is only a cue: the current opening's online state is read
    // instead of the signal's value. Either controller is ignored while the other channel is in
    // use.
    if (sender() == m_session->serialDevice()) {
        // A cue: the state of the opening in use counts.
        if (m_session->channel() != KZ_downloadSession::SerialChannel)
            return;
        online = m_session->serialDevice()->openingState().online;
    } else if (m_session->channel() != KZ_downloadSession::UsbChannel) {
        return;
    }
    showOnline(online);
}

void KZ_cli::showOnline(bool online)
{
    // A repeated report of the same state is dropped, and nothing is shown once finishing has
    // begun.
    if (online == m_online || m_finishing)
        return;
    m_online = online;
    const bool usb = m_session->channel() == KZ_downloadSession::UsbChannel;
    if (online) {
        m_everOnline = true;
        // The USB controller's device text is read on either channel but used only on USB; a
        // serial chip is named by its port.
        const QString deviceText = m_session->usbDevice()->getDeviceText();
        m_onlineDevice = usb ? KZ_usbVolumeWatcher::deviceName(deviceText) : m_port;
        if (m_options.json) {
            JsonLine line("online");
            line.add("channel", channelName()).add("device", m_onlineDevice);
            if (usb)
                line.add("chip_type", KZ_usbVolumeWatcher::chipTypeOf(deviceText));
            out(line.text());
        } else {
            err(QStringLiteral("online: %1").arg(m_onlineDevice));
        }
        // Without --loop only the first chip online is downloaded and a later one is shown but
        // left alone; with --loop a chip coming online during a download is not started.
        if (m_downloading || (!m_options.loop && m_downloads > 0))
            return;
        startDownload();
        return;
    }

    // Going offline is reported only with --loop; a single download ends through finished()
    // instead.
    if (m_options.loop) {
        if (m_options.json)
            out(JsonLine("offline")
                    .add("channel", channelName())
                    .add("device", m_onlineDevice)
                    .text());
        else
            err(QStringLiteral("offline: %1").arg(m_onlineDevice));
        // The controller holds one volume: another attached meanwhile is
        // offered again.
        if (usb && m_volumes) {
            // Every volume the watcher knows is offered again, so the controller, now holding
            // none, can take another chip attached in the meantime.
            for (const QString &device : m_volumes->knownDevices())
                m_session->usbVolumeArrived(device);
        }
    }
}

void KZ_cli::startDownload()
{
    const QString refusal = m_session->downloadCheck(static_cast<quint8>(m_options.baud));
    if (!refusal.isEmpty()) {
        err(QStringLiteral("%1: %2").arg(QString::fromLatin1(kProgram), refusal));
        // A refused check ends a single download as failed; with --loop the chip is left and the
        // run waits for the next one.
        if (!m_options.loop)
            finish(DownloadFailed);
        return;
    }
    // Once a download has started, the wait no longer counts.
    if (m_waitTimer)
        m_waitTimer->stop();
    m_downloading = true;
    // Progress state starts below any real value, so the first report of a download is always
    // shown.
    m_percent = -1;
    m_step.clear();
    m_shownDecile = -1;
    m_shownStep.clear();
    m_clock.start();
    m_session->startDownload();
}

void KZ_cli::progress(uint percent)
{
    if (!m_downloading)
        return;
    // Never back within a download.
    const int value = qMax(m_percent, static_cast<int>(qMin(percent, 100u)));
    // On USB the first half of the percentages is the erase: 49 shows "erase" and 50 "write"; a
    // serial download always shows "write".
    const QString step
        = m_session->channel() == KZ_downloadSession::UsbChannel && value < kUsbEraseShare
        ? QStringLiteral("erase")
        : QStringLiteral("write");
    if (value == m_percent && step == m_step)
        return;
    m_percent = value;
    m_step = step;
    if (m_options.json)
        out(JsonLine("progress").add("percent", value).add("step", step).text());
    else
        progressLine(false);
}

void KZ_cli::progressLine(bool last)
{
    if (m_tty) {
        // Example: 47 % fills 47 * 30 / 100 = 14 cells and leaves 16 dashes; -1, before any
        // report, is drawn as 0.
        const int filled = qMax(0, m_percent) * kBarWidth / 100;
        writeTo(stderr,
                QStringLiteral("\r[%1%2] %3 % %4   ")
                        .arg(QString(filled, QLatin1Char('#')),
                             QString(kBarWidth - filled, QLatin1Char('-')))
                        .arg(qMax(0, m_percent), 3)
                        .arg(m_step)
                    + (last ? QStringLiteral("\n") : QString()));
        return;
    }
    // Without a terminal the closing call adds nothing: the last line for the decile is already
    // out.
    if (last)
        return;
    // A line at each step and at each 10 %, so that a log stays short.
    const int decile = m_percent / 10;
    if (decile == m_shownDecile && m_step == m_shownStep)
        return;
    m_shownDecile = decile;
    m_shownStep = m_step;
    err(QStringLiteral("progress %1 % %2").arg(m_percent, 3).arg(m_step));
}

void KZ_cli::finished(int code, QString message)
{
    if (!m_downloading)
        return;
    m_downloading = false;
    // Seconds from startDownload to this report, shown rounded to six decimals in JSON and to two
    // in text.
    const double seconds = static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
    // The bar is closed with a newline only when one was drawn.
    if (m_tty && m_percent >= 0)
        progressLine(true);
    ++m_downloads;
    if (code != 0)
        ++m_failed;

    if (m_options.json) {
        out(JsonLine("result")
                .add("code", code)
                .add("name", QString::fromLatin1(kz_result::name(code)))
                .add("text", message)
                .add("seconds", static_cast<double>(qRound64(seconds * 1e6)) / 1e6)
                .text());
    } else if (code == 0) {
        out(QStringLiteral("success: %1 downloaded to %2 in %3 s: %4")
                .arg(m_options.file, m_onlineDevice)
                .arg(seconds, 0, 'f', 2)
                .arg(message));
    } else {
        out(QStringLiteral("failed: %1 on %2, code %3: %4")
                .arg(m_options.file, m_onlineDevice, codeText(code), message));
    }

    if (code == 0 && m_options.reset)
        m_session->resetAfterSuccess(sender());
    // With --loop a signal that came during the download ends the run now, as failed when any
    // download failed.
    if (!m_options.loop)
        finish(code == 0 ? Success : DownloadFailed);
    else if (m_signal != 0)
        finish(m_failed > 0 ? DownloadFailed : Success);
}

void KZ_cli::waitExpired()
{
    // Having been online once is enough: a chip that went offline, or whose check was refused,
    // before the timeout does not end the run here.
    if (m_everOnline || m_finishing)
        return;
    err(QStringLiteral("%1: no chip came online on %2 within %3 s")
            .arg(QString::fromLatin1(kProgram), channelName())
            .arg(m_options.waitSeconds));
    finish(NoChip);
}

void KZ_cli::quitRequested(int signalNumber)
{
    if (m_finishing)
        return;
    m_signal = signalNumber;
    // A signal never cuts a download: m_signal is kept, and finished() ends the run when the
    // download does.
    if (m_downloading) {
        err(QStringLiteral("%1: signal %2: the download runs to its end")
                .arg(QString::fromLatin1(kProgram))
                .arg(signalNumber));
        return;
    }
    if (m_options.loop && m_downloads > 0)
        finish(m_failed > 0 ? DownloadFailed : Success);
    else
        finish(128 + signalNumber);
}

void KZ_cli::finish(int status)
{
    // Runs once; a later call, from a signal, a timeout or another finish, is ignored.
    if (m_finishing)
        return;
    m_finishing = true;
    if (m_waitTimer)
        m_waitTimer->stop();
    if (m_volumes)
        m_volumes->stop();
    if (m_options.loop) {
        if (m_options.json)
            out(JsonLine("summary").add("downloads", m_downloads).add("failed", m_failed).text());
        else
            out(QStringLiteral("downloads: %1, failed: %2").arg(m_downloads).arg(m_failed));
    }
    // Every request (a reset included) carried out, then the port given up:
    // a removal stops the link's exchange at once, also a reset's.
    m_session->whenRequestsDone([this, status] {
        KZ_serialportDevice *serial = m_session->serialDevice();
        // The serial port is given up by its own name, once every pending request has been carried
        // out.
        serial->deviceRemoved(serial->getPortName());
        // A second wait lets that removal be handled before the session is shut down and the event
        // loop left with the status.
        m_session->whenRequestsDone([this, status] {
            m_session->shutdown(0);
            QCoreApplication::exit(status);
        });
    });
}
