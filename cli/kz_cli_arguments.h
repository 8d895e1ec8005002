#ifndef KZ_CLI_ARGUMENTS_H
#define KZ_CLI_ARGUMENTS_H

#include <QString>
#include <QStringList>

// The command line's arguments: one table of the commands, each with its
// options and its help, read by one parser. Pure functions of their
// arguments; any thread.
class kz_cli_arguments
{
public:
    struct Options
    {
        enum Command { NoCommand, Help, Version, Info, List, Download } command = NoCommand;
        bool commandHelp = false; // COMMAND --help
        QString file;
        QString channel = QStringLiteral("usb");
        int baud = 0; // 0: not given
        int waitSeconds = 30;
        bool reset = false;
        bool loop = false;
        bool json = false;
        QString device; // --device: a chip's device or USB port; empty: any
        enum Progress { ProgressAll, ProgressSteps, ProgressNone } progress = ProgressAll;
    };

    // Reads the arguments (without the program's name); false with the line
    // that says what is wrong (options.command is the command read, if any).
    static bool parse(const QStringList &args, Options &options, QString &error);
    // The help of a command (Help: the program's help with the usage lines).
    static QString help(Options::Command command);
    // True for the channel text "usb" (in any case).
    static bool isUsbChannel(const QString &channel);
};

#endif // KZ_CLI_ARGUMENTS_H
