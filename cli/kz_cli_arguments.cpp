/*
 * Turns the tool's argument list into an Options value and supplies the help texts, driven by one
 * static table of commands, each with its own accepted options. parse resets Options, handles a
 * top-level --help or --version, looks up the command row, and lets COMMAND --help win before any
 * option is read. It then walks the arguments, taking positionals as the file and matching options
 * against that row only, with values given inline or as the next argument. Cross-option rules for
 * download are checked last. help reads the same table.
 */
#include "kz_cli_arguments.h"

#include <QVector>

namespace {

using Options = kz_cli_arguments::Options;

// Whole seconds that a wait may last (its milliseconds fit an int).
const int kMaxWaitSeconds = 2147483;

enum class Option { Json, Channel, Baud, Wait, Reset, Loop, Device, Progress };

struct OptionRow
{
    Option option;
    const char *name;
    // When true, the option consumes a value, either after '=' or as the next argument.
    bool takesValue;
};

struct CommandRow
{
    Options::Command command;
    const char *name;
    // When true, the command takes exactly one positional FILE, and parse fails if it is missing.
    bool takesFile;
    // The only options parse accepts after this command; any other option is reported as unknown
    // for it.
    QVector<OptionRow> options;
    const char *help;
};

// The one row shared by every command.
const OptionRow kJson {Option::Json, "--json", false};

const char *const kUsage = "Usage:\n"
                           "  tk38-cli info FILE [--json]\n"
                           "  tk38-cli list [--json]\n"
                           "  tk38-cli download FILE [--channel usb|PORT] [--baud N] [--device D]\n"
                           "           [--wait SECONDS] [--reset] [--loop]\n"
                           "           [--progress all|steps|none] [--json]\n"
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
      "3 no chip of the file's type came online within --wait (or the serial port did\n"
      "not open), 4 the output could not be written, 129/130/143 SIGHUP/SIGINT/SIGTERM\n"
      "while no download ran.\n"
      "'--' ends the options: what follows is the file.\n"
      "'tk38-cli COMMAND --help' describes a command.\n";

// The commands, their options and their help.
const QVector<CommandRow> &commands()
{
    // Built once, on the first call; parse keeps pointers to its rows, which stay valid because
    // the table lives until exit.
    static const QVector<CommandRow> table {
        {Options::Info,
         "info",
         true,
         {kJson},
         "Usage: tk38-cli info FILE [--json]\n\n"
         "What the window's file intake makes of FILE: accepted or refused (with the\n"
         "window's text), its format, chip type, chip key and upgrade address, the\n"
         "channels that take it, its size and its checksum \"XXXX-XXXXXXXX\". FILE is\n"
         "read as the window's file chooser reads it: a regular file named *.bin.\n"
         "Exit status 0 when the file is accepted, else 2.\n"},
        {Options::List,
         "list",
         false,
         {kJson},
         "Usage: tk38-cli list [--json]\n\n"
         "The channels the window offers (usb and each serial port, named as --channel\n"
         "takes it) and every USB volume that answers as a chip, with its chip type.\n"},
        {Options::Download,
         "download",
         true,
         {{Option::Channel, "--channel", true},
          {Option::Baud, "--baud", true},
          {Option::Device, "--device", true},
          {Option::Wait, "--wait", true},
          {Option::Reset, "--reset", false},
          {Option::Loop, "--loop", false},
          {Option::Progress, "--progress", true},
          kJson},
         "Usage: tk38-cli download FILE [--channel usb|PORT] [--baud N] [--device D]\n"
         "                            [--wait SECONDS] [--reset] [--loop]\n"
         "                            [--progress all|steps|none] [--json]\n\n"
         "Waits for a chip to come online on the channel and downloads FILE into it, with\n"
         "every check the window makes on that channel.\n"
         "  --channel usb|PORT  usb (default) or a serial port as 'tk38-cli list' names it\n"
         "  --baud N            baud rate in units of 10,000 baud, 1 to 255; required on a\n"
         "                      serial port (100: 1,000,000 baud)\n"
         "  --device D          only the USB chip D: its device or its port as 'tk38-cli\n"
         "                      list' shows them (the port stays when the device name\n"
         "                      changes)\n"
         "  --wait SECONDS      how long to wait for a chip (default 30; 0: only a chip\n"
         "                      that is there already)\n"
         "  --reset             reset the chip after a successful download\n"
         "  --loop              download every chip that comes online, one after another\n"
         "                      in the order they came, until SIGINT or SIGTERM; a chip\n"
         "                      must go offline and come back before it is downloaded\n"
         "                      again\n"
         "  --progress all|steps|none\n"
         "                      every progress report (default), the first of each step,\n"
         "                      or none\n"
         "  --json              one JSON object per line on stdout\n"
         "A chip that another process holds for a download is left to it.\n"
         "Progress goes to stderr, the result to stdout; with --json every event,\n"
         "progress included, is a line on stdout.\n"},
    };
    return table;
}

// A whole number in decimal digits only (no sign, no spaces); false when the
// text is none or larger than max.
bool readNumber(const QString &text, int max, int &value)
{
    // At most ten digits keeps the text inside qint64 before it is compared with max; leading
    // zeros pass, so "007" reads as 7, while "256" against a max of 255 is refused.
    if (text.isEmpty() || text.size() > 10)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const qint64 number = text.toLongLong();
    if (number > max)
        return false;
    // value is written only on success, so a refused text leaves the earlier value in place.
    value = static_cast<int>(number);
    return true;
}

// An option's value into options; false with the error.
bool apply(Option option, const QString &value, Options &options, QString &error)
{
    // Json, Reset and Loop ignore value: parse passes an empty one for options that take none. A
    // repeated option overwrites the earlier value.
    switch (option) {
    case Option::Json:
        options.json = true;
        return true;
    case Option::Reset:
        options.reset = true;
        return true;
    case Option::Loop:
        options.loop = true;
        return true;
    case Option::Device:
        if (value.isEmpty()) {
            error = QStringLiteral("--device needs a device or a USB port");
            return false;
        }
        options.device = value;
        return true;
    case Option::Progress:
        if (value == QLatin1String("all")) {
            options.progress = Options::ProgressAll;
        } else if (value == QLatin1String("steps")) {
            options.progress = Options::ProgressSteps;
        } else if (value == QLatin1String("none")) {
            options.progress = Options::ProgressNone;
        } else {
            error = QStringLiteral("--progress takes all, steps or none, not '%1'").arg(value);
            return false;
        }
        return true;
    case Option::Channel:
        if (value.isEmpty()) {
            error = QStringLiteral("--channel needs usb or a serial port");
            return false;
        }
        // Any non-empty text is taken; whether it names USB is decided later by isUsbChannel.
        options.channel = value;
        return true;
    case Option::Baud:
        // readNumber accepts 0, so the lower bound is checked here; options.baud then already
        // holds 0, but parse fails anyway.
        if (!readNumber(value, 255, options.baud) || options.baud < 1) {
            error = QStringLiteral("--baud takes 1 to 255 (units of 10,000 baud), not '%1'")
                        .arg(value);
            return false;
        }
        return true;
    case Option::Wait:
        if (!readNumber(value, kMaxWaitSeconds, options.waitSeconds)) {
            error = QStringLiteral("--wait takes whole seconds from 0 to %1, not '%2'")
                        .arg(kMaxWaitSeconds)
                        .arg(value);
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

bool kz_cli_arguments::isUsbChannel(const QString &channel)
{
    // Case-insensitive, so "USB" and "Usb" also pick the USB channel; anything else is a serial
    // port name.
    return channel.compare(QLatin1String("usb"), Qt::CaseInsensitive) == 0;
}

QString kz_cli_arguments::help(Options::Command command)
{
    for (const CommandRow &row : commands()) {
        if (row.command == command)
            return QString::fromLatin1(row.help);
    }
    // Reached for Help, Version and any command without a row: the general help followed by the
    // usage lines.
    return QString::fromLatin1(kHelp) + QLatin1Char('\n') + QLatin1String(kUsage);
}

bool kz_cli_arguments::parse(const QStringList &args, Options &options, QString &error)
{
    // Resetting first keeps values from an earlier parse into the same object from surviving.
    options = Options();
    if (args.isEmpty()) {
        error = QStringLiteral("a command is missing");
        return false;
    }
    const QString first = args.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")
        || first == QLatin1String("--version")) {
        options.command = first == QLatin1String("--version") ? Options::Version : Options::Help;
        // A top-level --help or --version must stand alone: "--help list" is an error, not help
        // for list.
        if (args.size() > 1) {
            error = QStringLiteral("unexpected argument '%1' after %2").arg(args.at(1), first);
            return false;
        }
        return true;
    }
    const CommandRow *command = nullptr;
    for (const CommandRow &row : commands()) {
        if (first == QLatin1String(row.name))
            command = &row;
    }
    if (!command) {
        // The two messages separate a leading option such as "--json list" from a misspelled
        // command.
        error = first.startsWith(QLatin1Char('-'))
            ? QStringLiteral("unknown option '%1' before the command").arg(first)
            : QStringLiteral("unknown command '%1'").arg(first);
        return false;
    }
    options.command = command->command;
    const QStringList rest = args.mid(1);
    // COMMAND --help wins over whatever else is there, up to a "--", after
    // which every argument is a file.
    const int optionsEnd = rest.indexOf(QLatin1String("--"));
    // indexOf gives -1 when there is no "--", and mid(0, -1) keeps the whole list. "download
    // --help" gives help even without FILE, while in "download x.bin -- --help", "--help" becomes
    // a second file and an error.
    const QStringList optionArgs = rest.mid(0, optionsEnd); // all of it for -1
    if (optionArgs.contains(QLatin1String("--help")) || optionArgs.contains(QLatin1String("-h"))) {
        options.commandHelp = true;
        return true;
    }

    // Tracked separately so the serial-port check depends on whether --baud appeared, not on the
    // value options.baud holds.
    bool baudGiven = false;
    bool onlyFiles = false;
    for (int i = 0; i < rest.size(); ++i) {
        QString arg = rest.at(i);
        if (!onlyFiles && arg == QLatin1String("--")) {
            onlyFiles = true;
            continue;
        }
        // A lone "-" counts as a positional, as does everything after "--"; a second positional,
        // or any positional for list, is refused.
        if (onlyFiles || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (!command->takesFile || !options.file.isEmpty()) {
                error = QStringLiteral("unexpected argument '%1'").arg(arg);
                return false;
            }
            options.file = arg;
            continue;
        }
        QString value;
        bool inlineValue = false;
        const int equals = arg.indexOf(QLatin1Char('='));
        // "--wait=5" splits into "--wait" and "5"; equals > 2 needs at least one name character,
        // so "--=x" stays whole and is refused as unknown. Short forms are never split.
        if (arg.startsWith(QLatin1String("--")) && equals > 2) {
            value = arg.mid(equals + 1);
            arg = arg.left(equals);
            inlineValue = true;
        }
        const OptionRow *option = nullptr;
        for (const OptionRow &row : command->options) {
            if (arg == QLatin1String(row.name))
                option = &row;
        }
        if (!option) {
            error = QStringLiteral("unknown option '%1' for %2").arg(arg, first);
            return false;
        }
        if (!option->takesValue && inlineValue) {
            error = QStringLiteral("%1 takes no value").arg(arg);
            return false;
        }
        if (option->takesValue && !inlineValue) {
            if (i + 1 >= rest.size()) {
                error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            // The next argument is taken as it is, even when it starts with '-' or is "--".
            value = rest.at(++i);
        }
        if (!apply(option->option, value, options, error))
            return false;
        baudGiven = baudGiven || option->option == Option::Baud;
    }
    // Checked after the loop because the file may come after the options.
    if (command->takesFile && options.file.isEmpty()) {
        error = QStringLiteral("FILE is missing");
        return false;
    }
    // Serial-port checks come after the file check, so a missing FILE is reported first; --device
    // is refused on a serial channel before a missing --baud is.
    if (options.command == Options::Download && !isUsbChannel(options.channel)
        && !options.device.isEmpty()) {
        error = QStringLiteral("--device is for the usb channel, not %1").arg(options.channel);
        return false;
    }
    if (options.command == Options::Download && !isUsbChannel(options.channel) && !baudGiven) {
        error = QStringLiteral("--baud is required on the serial channel %1").arg(options.channel);
        return false;
    }
    return true;
}
