// kz_simchip: serves simulated chips under a KZ_SIM_DIR directory, so that the
// tool can be tried without hardware. Runs until interrupted.

#include "kz_sim_uart_chip.h" // UART chip mode
#include "kz_sim_usb_chip.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// The self-pipe between the signal handler and the event loop. It holds -1 until serve() creates
// it, and serve() does so before it installs the handlers.
int g_signalPipe[2] = {-1, -1};

// Writes one byte and does nothing else, because write() may be called from a signal handler. Any
// byte makes the read end readable, so the notifier in serve() fires and the loop quits.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Base 0 accepts "0x" hex, a leading-0 octal number or a decimal number: "0x1234" gives 4660 and
// "010" gives 8. Values above 32 bits are refused, and *value is left untouched on failure.
bool parseNumber(const QString &text, uint32_t *value)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 0);
    if (!ok || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

// Reads the whole file in one call. On failure it prints the name and leaves *data as it was.
bool readFile(const QString &path, QByteArray *data)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "kz_simchip: cannot read %s\n", qPrintable(f.fileName()));
        return false;
    }
    *data = f.readAll();
    return true;
}

// Exit codes.
const int kServing = -1; // the chip serves (or was not asked for)
// A run that stops with Ctrl-C returns the event loop's code instead. kServing is -1 so that it
// can never be confused with these codes.
const int kFailed = 1;
const int kBadArguments = 2;

// Holds every option object and the parser that knows them. isSet, value and number are only
// meaningful after main() has called parser.process(app).
struct CommandLine
{
    const QCommandLineOption dir {QStringLiteral("dir"),
                                  QStringLiteral("Simulation directory (default: $KZ_SIM_DIR)."),
                                  QStringLiteral("path")};
    // Takes effect only when a USB chip is served (see serve()).
    const QCommandLineOption plugControl {
        QStringLiteral("plug-control"),
        QStringLiteral("Enter on standard input unplugs the USB chip, Enter again plugs it in.")};
    // --- USB chip options ---------------------------------------------------
    const QCommandLineOption usb {QStringLiteral("usb"),
                                  QStringLiteral("Serve a USB chip on drive letter <L>."),
                                  QStringLiteral("L")};
    // The UART chip also takes its type from this option, so "ko48" is the default for both chips.
    const QCommandLineOption chip {
        QStringLiteral("chip"), QStringLiteral("Chip type: zy66, ko48, ko25, ko78 (default ko48)."),
        QStringLiteral("type"), QStringLiteral("ko48")};
    const QCommandLineOption loaderRunning {
        QStringLiteral("loader-running"),
        QStringLiteral("Attach with the loader already running.")};
    const QCommandLineOption deviceCode {QStringLiteral("device-code"),
                                         QStringLiteral("Storage device code (default 0x01)."),
                                         QStringLiteral("n")};
    const QCommandLineOption flashId {
        QStringLiteral("flash-id"), QStringLiteral("Flash identifier (default 0x00C84014: 1 MiB)."),
        QStringLiteral("n")};
    const QCommandLineOption chunk {QStringLiteral("crc-chunk"),
                                    QStringLiteral("CRC chunk size in bytes (default 8192)."),
                                    QStringLiteral("n")};
    const QCommandLineOption key {
        QStringLiteral("key"), QStringLiteral("Chip key (default 0x1234)."), QStringLiteral("n")};
    const QCommandLineOption lowFirst {
        QStringLiteral("crc-low-first"),
        QStringLiteral("Expect the flash-write data CRC low byte first.")};
    const QCommandLineOption requireLoader {QStringLiteral("require-loader"),
                                            QStringLiteral("Start only this loader image file."),
                                            QStringLiteral("file")};
    const QCommandLineOption flashFile {QStringLiteral("flash-file"),
                                        QStringLiteral("Initial flash contents (from address 0)."),
                                        QStringLiteral("file")};
    const QCommandLineOption latency {
        QStringLiteral("latency-us"),
        QStringLiteral("Timing model: per-command latency, microseconds."), QStringLiteral("us")};
    const QCommandLineOption bandwidth {
        QStringLiteral("bus-bytes-per-s"),
        QStringLiteral("Timing model: bus bandwidth, bytes per second."), QStringLiteral("n")};
    const QCommandLineOption sectorErase {
        QStringLiteral("sector-erase-us"),
        QStringLiteral("Timing model: 4 KiB sector erase, microseconds."), QStringLiteral("us")};
    const QCommandLineOption blockErase {QStringLiteral("block-erase-us"),
                                         QStringLiteral("Timing model: block erase, microseconds."),
                                         QStringLiteral("us")};
    const QCommandLineOption program {
        QStringLiteral("program-us-per-page"),
        QStringLiteral("Timing model: programming per 256 bytes, microseconds."),
        QStringLiteral("us")};
    // --- UART chip options --------------------------------------------------
    const QCommandLineOption uart {QStringLiteral("uart"),
                                   QStringLiteral("Serve a UART chip on $KZ_SIM_DIR/tty/<name>."),
                                   QStringLiteral("name")};
    const QCommandLineOption uartLoader {
        QStringLiteral("uart-loader-running"),
        QStringLiteral("UART: start with the loader running at --uart-baud.")};
    const QCommandLineOption uartBaud {
        QStringLiteral("uart-baud"),
        QStringLiteral("UART: rate of a running loader (default 100000)."), QStringLiteral("n")};
    const QCommandLineOption uartStorage {
        QStringLiteral("uart-storage-type"),
        QStringLiteral("UART: storage type reported (default 0x11)."), QStringLiteral("n")};
    const QCommandLineOption uartFlashId {
        QStringLiteral("uart-flash-id"),
        QStringLiteral("UART: flash identifier (default 0x00EF4014: 1 MiB)."), QStringLiteral("n")};
    const QCommandLineOption uartBuffer {QStringLiteral("uart-buffer-size"),
                                         QStringLiteral("UART: device buffer size (default 4114)."),
                                         QStringLiteral("n")};
    const QCommandLineOption uartUpgrade {
        QStringLiteral("uart-upgrade-address"),
        QStringLiteral("UART: upgrade address reported (default 0)."), QStringLiteral("n")};
    const QCommandLineOption uartFlashFile {
        QStringLiteral("uart-flash-file"),
        QStringLiteral("UART: initial flash contents (from address 0)."), QStringLiteral("file")};
    const QCommandLineOption uartWire {
        QStringLiteral("uart-wire-time"),
        QStringLiteral(
            "UART timing model: wire time of every byte, both directions, at the current rate.")};
    const QCommandLineOption uartSectorErase {
        QStringLiteral("uart-sector-erase-us"),
        QStringLiteral("UART timing model: 4 KiB sector erase, microseconds."),
        QStringLiteral("us")};
    const QCommandLineOption uartProgram {
        QStringLiteral("uart-program-us-per-page"),
        QStringLiteral("UART timing model: programming per 256 bytes, microseconds."),
        QStringLiteral("us")};

    QCommandLineParser parser;

    CommandLine()
    {
        parser.setApplicationDescription(
            QStringLiteral("Serves simulated chips under the KZ_SIM_DIR directory."));
        parser.addHelpOption();
        parser.addOptions({dir, usb, chip, loaderRunning, deviceCode, flashId, chunk, key, lowFirst,
                           requireLoader, flashFile, latency, bandwidth, sectorErase, blockErase,
                           program});
        parser.addOptions({uart, uartLoader, uartBaud, uartStorage, uartFlashId, uartBuffer,
                           uartUpgrade, uartFlashFile, uartWire, uartSectorErase, uartProgram});
        parser.addOption(plugControl);
    }

    // Thin wrappers, so that the option helpers read cl.isSet(cl.x).
    bool isSet(const QCommandLineOption &option) const { return parser.isSet(option); }
    QString value(const QCommandLineOption &option) const { return parser.value(option); }
    // True when the option is absent, or present with a number.
    bool number(const QCommandLineOption &option, uint32_t *value) const
    {
        // An absent option leaves *value unchanged, so callers preload it with the Options default
        // and get that default back.
        return !isSet(option) || parseNumber(parser.value(option), value);
    }
};

// --- USB chip ----------------------------------------------------------------

bool usbChipOptions(const CommandLine &cl, kz_sim_usb_chip::Options *o)
{
    o->chipType = cl.value(cl.chip);
    o->startInLoader = cl.isSet(cl.loaderRunning);
    // High byte first unless --crc-low-first is given.
    o->crcHighByteFirst = !cl.isSet(cl.lowFirst);
    // v starts as the default, so an absent --device-code writes the same code back. The range
    // check narrows the value to 8 bits: 0xFF passes, while 0x100 makes the function fail, and its
    // caller exits with kBadArguments.
    uint32_t v = o->storageDeviceCode;
    if (!cl.number(cl.deviceCode, &v) || v > 0xFF)
        return false;
    o->storageDeviceCode = uint8_t(v);
    // The same pattern with a 16-bit limit: --key 0x10000 is refused.
    v = o->chipKey;
    if (!cl.number(cl.key, &v) || v > 0xFFFF)
        return false;
    o->chipKey = uint16_t(v);
    if (!cl.number(cl.flashId, &o->flashId) || !cl.number(cl.chunk, &o->crcChunkSize))
        return false;
    kz_sim_usb_chip::Timing &t = o->timing;
    // Any one of the five timing options turns the model on. A default of enabled is kept by the
    // OR. Timing fields whose options are absent keep their Options values.
    for (const QCommandLineOption *option :
         {&cl.latency, &cl.bandwidth, &cl.sectorErase, &cl.blockErase, &cl.program})
        t.enabled = t.enabled || cl.isSet(*option);
    // The && chain stops at the first value that is not a number and reports failure.
    return cl.number(cl.latency, &t.commandLatencyUs)
        && cl.number(cl.bandwidth, &t.busBytesPerSecond)
        && cl.number(cl.sectorErase, &t.sectorEraseUs) && cl.number(cl.blockErase, &t.blockEraseUs)
        && cl.number(cl.program, &t.programUsPerPage);
}

// Fills the chip's flash from the file option when it is set, then starts the
// chip: kServing, or the exit code.
template<class Chip>
int loadAndStart(const CommandLine &cl, const QCommandLineOption &flashFile, Chip *chip)
{
    // The file is copied to address 0 before start(), so the chip serves with that flash from its
    // first command. An unreadable file counts as a bad argument, while a chip that cannot start
    // counts as a failure.
    if (cl.isSet(flashFile)) {
        QByteArray flash;
        if (!readFile(cl.value(flashFile), &flash))
            return kBadArguments;
        chip->setFlash(0, flash);
    }
    if (!chip->start()) {
        fprintf(stderr, "kz_simchip: %s\n", qPrintable(chip->errorText()));
        return kFailed;
    }
    return kServing;
}

// Starts the USB chip when asked for: kServing, or the exit code.
int startUsbChip(const CommandLine &cl, const QString &dir, std::unique_ptr<kz_sim_usb_chip> *chip)
{
    // Without --usb the pointer stays empty. main() only reports "nothing to serve" when both
    // chips are absent.
    if (!cl.isSet(cl.usb))
        return kServing;
    // "c" and "C" both give drive C; anything longer or outside A to Z is refused.
    const QString letter = cl.value(cl.usb).toUpper();
    kz_sim_usb_chip::Options o;
    const bool isLetter
        = letter.size() == 1 && letter[0] >= QLatin1Char('A') && letter[0] <= QLatin1Char('Z');
    if (!isLetter || !usbChipOptions(cl, &o)) {
        fprintf(stderr, "kz_simchip: invalid USB chip option\n");
        return kBadArguments;
    }
    // The loader image must go into o before construction, because the chip receives its options
    // there.
    if (cl.isSet(cl.requireLoader) && !readFile(cl.value(cl.requireLoader), &o.requiredLoader))
        return kBadArguments;
    // The caller's pointer owns the chip before start(), so a chip that fails to start is still
    // released when main() returns.
    chip->reset(new kz_sim_usb_chip(dir, letter[0].toLatin1(), o));
    const int started = loadAndStart(cl, cl.flashFile, chip->get());
    if (started != kServing)
        return started;
    printf("USB chip %s serving on %s\n", qPrintable(o.chipType),
           qPrintable((*chip)->socketPath()));
    return kServing;
}

// --- UART chip ---------------------------------------------------------------

bool uartChipOptions(const CommandLine &cl, kz_sim_uart_chip::Options *o)
{
    o->chipType = cl.value(cl.chip);
    o->startInLoader = cl.isSet(cl.uartLoader);
    // A rate of 0 is refused, even though number() alone would accept it.
    if (!cl.number(cl.uartBaud, &o->loaderBaud) || o->loaderBaud == 0)
        return false;
    // storageType is 16 bits wide, so values above 0xFFFF are refused, as in usbChipOptions.
    uint32_t v = o->storageType;
    if (!cl.number(cl.uartStorage, &v) || v > 0xFFFF)
        return false;
    o->storageType = uint16_t(v);
    if (!cl.number(cl.uartFlashId, &o->flashId) || !cl.number(cl.uartBuffer, &o->bufferSize)
        || !cl.number(cl.uartUpgrade, &o->upgradeAddress))
        return false;
    kz_sim_uart_chip::Timing &t = o->timing;
    // Wire time sets both flags. The erase and program options only enable the model and then
    // supply their microsecond values.
    if (cl.isSet(cl.uartWire))
        t.enabled = t.wireTime = true;
    if (cl.isSet(cl.uartSectorErase) || cl.isSet(cl.uartProgram))
        t.enabled = true;
    return cl.number(cl.uartSectorErase, &t.sectorEraseUs)
        && cl.number(cl.uartProgram, &t.programUsPerPage);
}

// Starts the UART chip when asked for: kServing, or the exit code.
int startUartChip(const CommandLine &cl, const QString &dir,
                  std::unique_ptr<kz_sim_uart_chip> *chip)
{
    if (!cl.isSet(cl.uart))
        return kServing;
    const QString name = cl.value(cl.uart);
    kz_sim_uart_chip::Options o;
    // The name becomes a single entry under the simulation directory's tty folder, so an empty
    // name or one containing '/' is refused.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || !uartChipOptions(cl, &o)) {
        fprintf(stderr, "kz_simchip: invalid UART chip option\n");
        return kBadArguments;
    }
    chip->reset(new kz_sim_uart_chip(dir, name, o));
    const int started = loadAndStart(cl, cl.uartFlashFile, chip->get());
    if (started != kServing)
        return started;
    // The printed path tells the user which port to open.
    printf("UART chip %s serving on %s\n", qPrintable(o.chipType), qPrintable((*chip)->portPath()));
    return kServing;
}

// --- run loop ----------------------------------------------------------------

// Each line on standard input pulls the USB chip's cable or plugs it in
// again: it detaches, and attaches again in its boot ROM, flash and key kept.
class PlugControl
{
public:
    // The notifier watches standard input for the whole life of the object. serve() keeps the
    // object alive until the event loop returns.
    explicit PlugControl(kz_sim_usb_chip *chip)
        : m_chip(chip)
        , m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        // The lambda captures this, so the object must not be copied or moved while connected; it
        // is only ever held through a unique_ptr.
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    void readInput()
    {
        char buffer[256];
        // One read may hold several lines: "\n\n" unplugs the chip and plugs it in again, printing
        // two lines.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // Without disabling it, a notifier on a closed input would keep firing.
            m_notifier.setEnabled(false); // end of input: the chip stays as it is
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == '\n')
                toggle();
    }

    void toggle()
    {
        // m_plugged starts true because a started chip is attached. Each toggle flips it and makes
        // the matching call.
        m_plugged = !m_plugged;
        if (m_plugged)
            m_chip->plug();
        else
            m_chip->unplug();
        printf(m_plugged ? "USB chip plugged in (Enter unplugs it)\n"
                         : "USB chip unplugged (Enter plugs it in)\n");
        // Flushes so that a piped or redirected stdout shows the state at once.
        fflush(stdout);
    }

    kz_sim_usb_chip *m_chip;
    QSocketNotifier m_notifier;
    bool m_plugged = true;
};

// Runs the event loop until SIGINT or SIGTERM, then stops each chip that was started. The pipe
// must exist before the handlers are installed, so that a signal never writes to -1.
int serve(QCoreApplication &app, bool plugControl, kz_sim_usb_chip *usb, kz_sim_uart_chip *uart)
{
    if (::pipe(g_signalPipe) != 0)
        return kFailed;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // The notifier lives on this stack frame, which lasts until exec() returns.
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    // quit() makes exec() return, after which the chips are stopped.
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::unique_ptr<PlugControl> control;
    // Plug control needs a USB chip; with only a UART chip the option is ignored.
    if (plugControl && usb)
        control = std::make_unique<PlugControl>(usb);
    const int rc = app.exec();
    // Stops the chips here, while main() still owns them, before its unique_ptrs are destroyed.
    if (usb)
        usb->stop();
    if (uart) // UART chip mode
        uart->stop();
    return rc;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kz_simchip"));

    CommandLine cl;
    cl.parser.process(app);

    // --dir takes precedence over KZ_SIM_DIR. An empty result from both is refused below.
    const QString dir
        = cl.isSet(cl.dir) ? cl.value(cl.dir) : QString::fromLocal8Bit(qgetenv("KZ_SIM_DIR"));
    if (dir.isEmpty()) {
        fprintf(stderr, "kz_simchip: no simulation directory (--dir or KZ_SIM_DIR)\n");
        return kBadArguments;
    }

    std::unique_ptr<kz_sim_usb_chip> usbChip;
    // The USB chip is started first. If the UART chip then fails, main() returns and the USB chip
    // is released along with its pointer.
    int rc = startUsbChip(cl, dir, &usbChip);
    if (rc != kServing)
        return rc;
    std::unique_ptr<kz_sim_uart_chip> uartChip;
    rc = startUartChip(cl, dir, &uartChip);
    if (rc != kServing)
        return rc;
    // Each start function returns kServing when its chip was not requested, so this check is what
    // catches a run with neither option.
    if (!usbChip && !uartChip) {
        fprintf(stderr, "kz_simchip: nothing to serve (see --help)\n");
        return kBadArguments;
    }
    // Flushes so that the "serving on" lines reach a pipe before the event loop takes over.
    fflush(stdout);
    return serve(app, cl.isSet(cl.plugControl), usbChip.get(), uartChip.get());
}
