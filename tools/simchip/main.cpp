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

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

bool parseNumber(const QString &text, uint32_t *value)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 0);
    if (!ok || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kz_simchip"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves simulated chips under the KZ_SIM_DIR directory."));
    parser.addHelpOption();
    const QCommandLineOption dirOpt(QStringLiteral("dir"),
                                    QStringLiteral("Simulation directory (default: $KZ_SIM_DIR)."),
                                    QStringLiteral("path"));
    // --- USB chip options ---------------------------------------------------
    const QCommandLineOption usbOpt(QStringLiteral("usb"),
                                    QStringLiteral("Serve a USB chip on drive letter <L>."),
                                    QStringLiteral("L"));
    const QCommandLineOption chipOpt(
        QStringLiteral("chip"), QStringLiteral("Chip type: zy66, ko48, ko25, ko78 (default ko48)."),
        QStringLiteral("type"), QStringLiteral("ko48"));
    const QCommandLineOption loaderRunningOpt(
        QStringLiteral("loader-running"),
        QStringLiteral("Attach with the loader already running."));
    const QCommandLineOption deviceCodeOpt(QStringLiteral("device-code"),
                                           QStringLiteral("Storage device code (default 0x01)."),
                                           QStringLiteral("n"));
    const QCommandLineOption flashIdOpt(
        QStringLiteral("flash-id"), QStringLiteral("Flash identifier (default 0x00C84014: 1 MiB)."),
        QStringLiteral("n"));
    const QCommandLineOption chunkOpt(QStringLiteral("crc-chunk"),
                                      QStringLiteral("CRC chunk size in bytes (default 8192)."),
                                      QStringLiteral("n"));
    const QCommandLineOption keyOpt(
        QStringLiteral("key"), QStringLiteral("Chip key (default 0x1234)."), QStringLiteral("n"));
    const QCommandLineOption lowFirstOpt(
        QStringLiteral("crc-low-first"),
        QStringLiteral("Expect the flash-write data CRC low byte first."));
    const QCommandLineOption requireLoaderOpt(QStringLiteral("require-loader"),
                                              QStringLiteral("Start only this loader image file."),
                                              QStringLiteral("file"));
    const QCommandLineOption flashFileOpt(
        QStringLiteral("flash-file"), QStringLiteral("Initial flash contents (from address 0)."),
        QStringLiteral("file"));
    const QCommandLineOption latencyOpt(
        QStringLiteral("latency-us"),
        QStringLiteral("Timing model: per-command latency, microseconds."), QStringLiteral("us"));
    const QCommandLineOption bandwidthOpt(
        QStringLiteral("bus-bytes-per-s"),
        QStringLiteral("Timing model: bus bandwidth, bytes per second."), QStringLiteral("n"));
    const QCommandLineOption sectorEraseOpt(
        QStringLiteral("sector-erase-us"),
        QStringLiteral("Timing model: 4 KiB sector erase, microseconds."), QStringLiteral("us"));
    const QCommandLineOption blockEraseOpt(
        QStringLiteral("block-erase-us"),
        QStringLiteral("Timing model: block erase, microseconds."), QStringLiteral("us"));
    const QCommandLineOption programOpt(
        QStringLiteral("program-us-per-page"),
        QStringLiteral("Timing model: programming per 256 bytes, microseconds."),
        QStringLiteral("us"));
    parser.addOptions({dirOpt, usbOpt, chipOpt, loaderRunningOpt, deviceCodeOpt, flashIdOpt,
                       chunkOpt, keyOpt, lowFirstOpt, requireLoaderOpt, flashFileOpt, latencyOpt,
                       bandwidthOpt, sectorEraseOpt, blockEraseOpt, programOpt});
    // --- end of USB chip options --------------------------------------------
    // --- UART chip options --------------------------------------------------
    const QCommandLineOption uartOpt(QStringLiteral("uart"),
                                     QStringLiteral("Serve a UART chip on $KZ_SIM_DIR/tty/<name>."),
                                     QStringLiteral("name"));
    const QCommandLineOption uartLoaderOpt(
        QStringLiteral("uart-loader-running"),
        QStringLiteral("UART: start with the loader running at --uart-baud."));
    const QCommandLineOption uartBaudOpt(
        QStringLiteral("uart-baud"),
        QStringLiteral("UART: rate of a running loader (default 100000)."), QStringLiteral("n"));
    const QCommandLineOption uartStorageOpt(
        QStringLiteral("uart-storage-type"),
        QStringLiteral("UART: storage type reported (default 0x11)."), QStringLiteral("n"));
    const QCommandLineOption uartFlashIdOpt(
        QStringLiteral("uart-flash-id"),
        QStringLiteral("UART: flash identifier (default 0x00EF4014: 1 MiB)."), QStringLiteral("n"));
    const QCommandLineOption uartBufferOpt(
        QStringLiteral("uart-buffer-size"),
        QStringLiteral("UART: device buffer size (default 4114)."), QStringLiteral("n"));
    const QCommandLineOption uartUpgradeOpt(
        QStringLiteral("uart-upgrade-address"),
        QStringLiteral("UART: upgrade address reported (default 0)."), QStringLiteral("n"));
    const QCommandLineOption uartFlashFileOpt(
        QStringLiteral("uart-flash-file"),
        QStringLiteral("UART: initial flash contents (from address 0)."), QStringLiteral("file"));
    const QCommandLineOption uartWireOpt(
        QStringLiteral("uart-wire-time"),
        QStringLiteral(
            "UART timing model: wire time of every byte, both directions, at the current rate."));
    const QCommandLineOption uartSectorEraseOpt(
        QStringLiteral("uart-sector-erase-us"),
        QStringLiteral("UART timing model: 4 KiB sector erase, microseconds."),
        QStringLiteral("us"));
    const QCommandLineOption uartProgramOpt(
        QStringLiteral("uart-program-us-per-page"),
        QStringLiteral("UART timing model: programming per 256 bytes, microseconds."),
        QStringLiteral("us"));
    parser.addOptions({uartOpt, uartLoaderOpt, uartBaudOpt, uartStorageOpt, uartFlashIdOpt,
                       uartBufferOpt, uartUpgradeOpt, uartFlashFileOpt, uartWireOpt,
                       uartSectorEraseOpt, uartProgramOpt});
    // --- end of UART chip options ---------------------------------------------
    parser.process(app);

    const QString dir = parser.isSet(dirOpt) ? parser.value(dirOpt)
                                             : QString::fromLocal8Bit(qgetenv("KZ_SIM_DIR"));
    if (dir.isEmpty()) {
        fprintf(stderr, "kz_simchip: no simulation directory (--dir or KZ_SIM_DIR)\n");
        return 2;
    }

    bool serving = false;

    // --- USB chip -------------------------------------------------------------
    std::unique_ptr<kz_sim_usb_chip> usbChip;
    if (parser.isSet(usbOpt)) {
        const QString letter = parser.value(usbOpt).toUpper();
        kz_sim_usb_chip::Options o;
        o.chipType = parser.value(chipOpt);
        o.startInLoader = parser.isSet(loaderRunningOpt);
        o.crcHighByteFirst = !parser.isSet(lowFirstOpt);
        uint32_t v = 0;
        bool ok
            = letter.size() == 1 && letter[0] >= QLatin1Char('A') && letter[0] <= QLatin1Char('Z');
        if (ok && parser.isSet(deviceCodeOpt))
            ok = parseNumber(parser.value(deviceCodeOpt), &v) && v <= 0xFF,
            o.storageDeviceCode = uint8_t(v);
        if (ok && parser.isSet(flashIdOpt))
            ok = parseNumber(parser.value(flashIdOpt), &o.flashId);
        if (ok && parser.isSet(chunkOpt))
            ok = parseNumber(parser.value(chunkOpt), &o.crcChunkSize);
        if (ok && parser.isSet(keyOpt))
            ok = parseNumber(parser.value(keyOpt), &v) && v <= 0xFFFF, o.chipKey = uint16_t(v);
        kz_sim_usb_chip::Timing &t = o.timing;
        if (ok && parser.isSet(latencyOpt))
            ok = parseNumber(parser.value(latencyOpt), &t.commandLatencyUs), t.enabled = true;
        if (ok && parser.isSet(bandwidthOpt))
            ok = parseNumber(parser.value(bandwidthOpt), &t.busBytesPerSecond), t.enabled = true;
        if (ok && parser.isSet(sectorEraseOpt))
            ok = parseNumber(parser.value(sectorEraseOpt), &t.sectorEraseUs), t.enabled = true;
        if (ok && parser.isSet(blockEraseOpt))
            ok = parseNumber(parser.value(blockEraseOpt), &t.blockEraseUs), t.enabled = true;
        if (ok && parser.isSet(programOpt))
            ok = parseNumber(parser.value(programOpt), &t.programUsPerPage), t.enabled = true;
        if (!ok) {
            fprintf(stderr, "kz_simchip: invalid USB chip option\n");
            return 2;
        }
        if (parser.isSet(requireLoaderOpt)) {
            QFile f(parser.value(requireLoaderOpt));
            if (!f.open(QIODevice::ReadOnly)) {
                fprintf(stderr, "kz_simchip: cannot read %s\n", qPrintable(f.fileName()));
                return 2;
            }
            o.requiredLoader = f.readAll();
        }
        usbChip.reset(new kz_sim_usb_chip(dir, letter[0].toLatin1(), o));
        if (parser.isSet(flashFileOpt)) {
            QFile f(parser.value(flashFileOpt));
            if (!f.open(QIODevice::ReadOnly)) {
                fprintf(stderr, "kz_simchip: cannot read %s\n", qPrintable(f.fileName()));
                return 2;
            }
            usbChip->setFlash(0, f.readAll());
        }
        if (!usbChip->start()) {
            fprintf(stderr, "kz_simchip: %s\n", qPrintable(usbChip->errorText()));
            return 1;
        }
        printf("USB chip %s serving on %s\n", qPrintable(o.chipType),
               qPrintable(usbChip->socketPath()));
        serving = true;
    }
    // --- end of USB chip ------------------------------------------------------

    // --- UART chip ------------------------------------------------------------
    std::unique_ptr<kz_sim_uart_chip> uartChip;
    if (parser.isSet(uartOpt)) {
        const QString name = parser.value(uartOpt);
        kz_sim_uart_chip::Options o;
        o.chipType = parser.value(chipOpt);
        o.startInLoader = parser.isSet(uartLoaderOpt);
        uint32_t v = 0;
        bool ok = !name.isEmpty() && !name.contains(QLatin1Char('/'));
        if (ok && parser.isSet(uartBaudOpt))
            ok = parseNumber(parser.value(uartBaudOpt), &o.loaderBaud) && o.loaderBaud > 0;
        if (ok && parser.isSet(uartStorageOpt)) {
            ok = parseNumber(parser.value(uartStorageOpt), &v) && v <= 0xFFFF;
            o.storageType = uint16_t(v);
        }
        if (ok && parser.isSet(uartFlashIdOpt))
            ok = parseNumber(parser.value(uartFlashIdOpt), &o.flashId);
        if (ok && parser.isSet(uartBufferOpt))
            ok = parseNumber(parser.value(uartBufferOpt), &o.bufferSize);
        if (ok && parser.isSet(uartUpgradeOpt))
            ok = parseNumber(parser.value(uartUpgradeOpt), &o.upgradeAddress);
        kz_sim_uart_chip::Timing &t = o.timing;
        if (ok && parser.isSet(uartWireOpt))
            t.enabled = t.wireTime = true;
        if (ok && parser.isSet(uartSectorEraseOpt))
            ok = parseNumber(parser.value(uartSectorEraseOpt), &t.sectorEraseUs), t.enabled = true;
        if (ok && parser.isSet(uartProgramOpt))
            ok = parseNumber(parser.value(uartProgramOpt), &t.programUsPerPage), t.enabled = true;
        if (!ok) {
            fprintf(stderr, "kz_simchip: invalid UART chip option\n");
            return 2;
        }
        uartChip.reset(new kz_sim_uart_chip(dir, name, o));
        if (parser.isSet(uartFlashFileOpt)) {
            QFile f(parser.value(uartFlashFileOpt));
            if (!f.open(QIODevice::ReadOnly)) {
                fprintf(stderr, "kz_simchip: cannot read %s\n", qPrintable(f.fileName()));
                return 2;
            }
            uartChip->setFlash(0, f.readAll());
        }
        if (!uartChip->start()) {
            fprintf(stderr, "kz_simchip: %s\n", qPrintable(uartChip->errorText()));
            return 1;
        }
        printf("UART chip %s serving on %s\n", qPrintable(o.chipType),
               qPrintable(uartChip->portPath()));
        serving = true;
    }
    // --- end of UART chip -----------------------------------------------------

    if (!serving) {
        fprintf(stderr, "kz_simchip: nothing to serve (see --help)\n");
        return 2;
    }
    fflush(stdout);

    if (::pipe(g_signalPipe) != 0)
        return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    const int rc = app.exec();
    if (usbChip)
        usbChip->stop();
    if (uartChip) // UART chip mode
        uartChip->stop();
    return rc;
}
