// Download of a 1 MiB image through the real controllers in their threads to
// the simulated chips with their timing models on. Per channel it reports the
// wall time of the download, the chip's modelled time for the same work (the
// sum of the modelled wire, command and flash times, recomputed from the
// chip's log with the same timing parameters), their ratio (what the tool adds
// beyond the link and the flash), the controller thread's CPU time per MiB and
// the counts of the work.
//
// Run: KZ_SIM_DIR is set by the benchmark itself (a fresh directory).

#include "kz_serial_port.h"
#include "kz_serialportdevice.h"
#include "kz_sim_uart_chip.h"
#include "kz_sim_usb_chip.h"
#include "kz_usbdevice.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

namespace {

const int kImageSize = 1024 * 1024;

// A common SPI NOR part: typical erase and program times.
const uint32_t kSectorEraseUs = 45000; // 4 KiB
const uint32_t kBlockEraseUs = 150000; // 64 KiB
const uint32_t kPageEraseUs = 10000; // 256 bytes
const uint32_t kProgramUsPerPage = 700; // 256 bytes
const uint32_t kCrcUsPerKiB = 20;

QByteArray image()
{
    QByteArray data(kImageSize, '\0');
    quint32 state = 12345;
    for (int i = 0; i < data.size(); ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<char>((state >> 16) % 0xFE);
    }
    return data;
}

QByteArray loader(const char *name)
{
    QFile file(QStringLiteral(":/loader/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits, running the caller's events, until done() holds.
template<typename F> bool waitFor(F done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// CPU clock of the thread that an object lives in.
clockid_t threadClock(QObject *object)
{
    clockid_t id = CLOCK_THREAD_CPUTIME_ID;
    QMetaObject::invokeMethod(
        object, [&id] { pthread_getcpuclockid(pthread_self(), &id); },
        Qt::BlockingQueuedConnection);
    return id;
}

double cpuSeconds(clockid_t id)
{
    timespec ts {};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Starts a download and waits for its result: the wall time and the worker
// thread's CPU time it took, in seconds.
struct Timed
{
    double wall;
    double cpu;
};

template<typename Start>
Timed timeDownload(clockid_t cpuClock, Start start, const std::atomic<bool> &finished)
{
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds(cpuClock);
    start();
    waitFor([&] { return finished.load(); }, 600000);
    return {double(wall.nsecsElapsed()) / 1e9, cpuSeconds(cpuClock) - cpuBefore};
}

template<typename Map> uint64_t totalCommands(const Map &commands)
{
    uint64_t total = 0;
    for (const auto &c : commands)
        total += c.second;
    return total;
}

void report(benchmark::State &state, const char *channel, double wall, double model, double cpu,
            uint64_t commands, uint64_t wireBytes, const std::map<uint32_t, uint32_t> &erases)
{
    uint32_t most = 0;
    uint64_t total = 0;
    for (const auto &e : erases) {
        most = std::max(most, e.second);
        total += e.second;
    }
    const double mib = double(kImageSize) / (1024.0 * 1024.0);
    state.counters["wall_s"] = wall;
    state.counters["model_s"] = model;
    state.counters["ratio"] = model > 0 ? wall / model : 0;
    state.counters["cpu_ms_per_MiB"] = cpu * 1000.0 / mib;
    state.counters["commands"] = double(commands);
    state.counters["wire_bytes"] = double(wireBytes);
    state.counters["sectors_erased"] = double(erases.size());
    state.counters["erases_per_sector"]
        = erases.empty() ? 0 : double(total) / double(erases.size());
    std::printf(
        "%s: wall %.3f s, modelled %.3f s, ratio %.3f, tool CPU %.1f ms/MiB, %llu commands, "
        "%llu bytes on the wire, %zu sectors erased, at most %u erases per sector\n",
        channel, wall, model, model > 0 ? wall / model : 0.0, cpu * 1000.0 / mib,
        static_cast<unsigned long long>(commands), static_cast<unsigned long long>(wireBytes),
        erases.size(), most);
}

// USB: per transfer the command latency and the data phase at the bus rate,
// plus the flash time of erases, programming and CRCs.
double usbModelSeconds(const std::vector<kz_sim_usb_chip::LogEntry> &log,
                       const kz_sim_usb_chip::Timing &t)
{
    uint64_t us = 0;
    for (const auto &e : log) {
        if (e.operation != 2)
            continue;
        us += t.commandLatencyUs + uint64_t(e.length) * 1000000ull / t.busBytesPerSecond;
        if (e.status != 0)
            continue;
        const uint8_t op = e.cdb[0], sub = e.cdb[1];
        uint32_t len16 = uint32_t(e.cdb[6]) << 8 | e.cdb[7];
        if (len16 == 0)
            len16 = 65536;
        if (op == 0xFB && sub == 0x00)
            us += t.blockEraseUs;
        else if (op == 0xFB && sub == 0x01)
            us += t.sectorEraseUs;
        else if (op == 0xFB && sub == 0x42)
            us += t.pageEraseUs;
        else if (op == 0xFB && sub == 0x04)
            us += uint64_t(t.programUsPerPage) * ((len16 + 255) / 256);
        else if (op == 0xFC && sub == 0x13)
            us += uint64_t(t.crcUsPerKiB) * len16 / 1024;
    }
    return double(us) / 1e6;
}

void BM_UsbDownload1MiB(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    qputenv("KZ_SIM_DIR", simDir.path().toLocal8Bit());

    kz_sim_usb_chip::Options o;
    o.chipType = "ko48";
    o.chipKey = 0x1234;
    o.flashId = 0x00C84015; // 2 MiB
    o.timing.enabled = true;
    o.timing.commandLatencyUs = 1000;
    o.timing.busBytesPerSecond = 1000000;
    o.timing.sectorEraseUs = kSectorEraseUs;
    o.timing.blockEraseUs = kBlockEraseUs;
    o.timing.pageEraseUs = kPageEraseUs;
    o.timing.programUsPerPage = kProgramUsPerPage;
    o.timing.crcUsPerKiB = kCrcUsPerKiB;
    kz_sim_usb_chip chip(simDir.path(), 'E', o);
    if (!chip.start()) {
        state.SkipWithError("USB chip did not start");
        return;
    }

    const QByteArray file = image();
    for (auto _ : state) {
        state.PauseTiming();
        QThread thread;
        KZ_usbDevice usb;
        usb.moveToThread(&thread);
        std::atomic<int> online {0};
        std::atomic<bool> finished {false};
        std::atomic<int> result {-1};
        QObject::connect(&usb, &KZ_usbDevice::deviceOnline, [&](bool b) { online = b ? 1 : 2; });
        QObject::connect(&usb, &KZ_usbDevice::downloadFinished, [&](int code, QString) {
            result = code;
            finished = true;
        });
        thread.start();
        usb.setChipType("ko48");
        usb.setLoader(loader("ko48loader.bin"));
        usb.setChipKey(0x1234);
        usb.setDownloadFile(file);
        usb.deviceArrived(QStringLiteral("E:ko48uboot1.00"));
        waitFor([&] { return online != 0; }, 30000);
        const clockid_t cpuClock = threadClock(&usb);
        chip.clearLog();
        chip.resetCounters();
        state.ResumeTiming();

        const Timed t = timeDownload(
            cpuClock, [&] { usb.startDownload(); }, finished);
        const double cpu = t.cpu;
        const double wallS = t.wall;

        state.PauseTiming();
        if (result != 0)
            state.SkipWithError("USB download failed");
        const auto counters = chip.counters();
        const uint64_t commands = totalCommands(counters.commands);
        const auto log = chip.log();
        // 16-byte command block per transfer plus its data phase.
        const uint64_t wire = counters.bytesToChip + counters.bytesFromChip + 16 * log.size();
        report(state, "USB", wallS, usbModelSeconds(log, o.timing), cpu, commands, wire,
               counters.sectorErases);
        thread.quit();
        thread.wait();
        state.ResumeTiming();
    }
    qunsetenv("KZ_SIM_DIR");
}

// UART: the chip models the wire time of what it sends (10 bits per byte at
// the rate it answers at: acknowledgements, data units, data frames) and its
// flash time; the host's frames reach it through the pseudo-terminal at once.
// The bytes on the wire count both directions.
double uartModelSeconds(const std::vector<kz_sim_uart_chip::LogEntry> &log,
                        const kz_sim_uart_chip::Timing &t, uint32_t baud, uint64_t *wireBytes)
{
    uint64_t us = 0;
    uint64_t toChip = 0;
    uint64_t fromChip = 0;
    for (const auto &e : log) {
        toChip += 18; // command frame
        fromChip += 20; // acknowledgement frame
        switch (e.code) {
        case 0x18:
            toChip += e.length;
            if (e.status == 0)
                us += uint64_t(t.programUsPerPage) * ((e.length + 255) / 256);
            break;
        case 0x19:
            fromChip += e.length + 4;
            break;
        case 0x1a:
            fromChip += 4 * ((uint64_t(e.length) + 4095) / 4096);
            us += uint64_t(t.crcUsPerKiB) * ((e.length + 1023) / 1024);
            break;
        case 0x1b:
            fromChip += 4;
            us += uint64_t(t.crcUsPerKiB) * ((e.length + 1023) / 1024);
            break;
        case 0x12:
            us += t.blockEraseUs;
            break;
        case 0x13:
            us += t.sectorEraseUs;
            break;
        case 0x14:
            us += t.pageEraseUs;
            break;
        default:
            break;
        }
    }
    us += fromChip * 10 * 1000000 / baud;
    *wireBytes = toChip + fromChip;
    return double(us) / 1e6;
}

void BM_UartDownload1MiB(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    qputenv("KZ_SIM_DIR", simDir.path().toLocal8Bit());

    const uint32_t baud = 1000000;
    kz_sim_uart_chip::Options o;
    o.chipType = "ko48";
    o.flashId = 0x00EF4015; // 2 MiB
    o.upgradeAddress = 0;
    o.timing.enabled = true;
    o.timing.wireTime = true;
    o.timing.sectorEraseUs = kSectorEraseUs;
    o.timing.blockEraseUs = kBlockEraseUs;
    o.timing.pageEraseUs = kPageEraseUs;
    o.timing.programUsPerPage = kProgramUsPerPage;
    o.timing.crcUsPerKiB = kCrcUsPerKiB;
    kz_sim_uart_chip chip(simDir.path(), "ttyBENCH", o);
    if (!chip.start()) {
        state.SkipWithError("UART chip did not start");
        return;
    }

    const QByteArray file = image();
    for (auto _ : state) {
        state.PauseTiming();
        QThread thread;
        KZ_serialportDevice uart;
        uart.moveToThread(&thread);
        std::atomic<int> online {0};
        std::atomic<bool> finished {false};
        std::atomic<int> result {-1};
        QObject::connect(&uart, &KZ_serialportDevice::deviceOnline,
                         [&](bool b) { online = b ? 1 : 2; });
        QObject::connect(&uart, &KZ_serialportDevice::downloadFinished, [&](int code, QString) {
            result = code;
            finished = true;
        });
        thread.start();
        uart.setChipType("ko48");
        uart.setLoader(loader("ko48Serialloader.enc"));
        uart.setDownloadFile(file);
        uart.setCmdZoomAddress(0);
        uart.setBaudrate(static_cast<uchar>(baud / 10000));
        uart.deviceArrived(chip.portPath());
        waitFor([&] { return online != 0; }, 60000);
        const clockid_t cpuClock = threadClock(&uart);
        chip.clearLog();
        chip.resetCounters();
        state.ResumeTiming();

        const Timed t = timeDownload(
            cpuClock, [&] { uart.startDownload(); }, finished);
        const double cpu = t.cpu;
        const double wallS = t.wall;

        state.PauseTiming();
        if (result != 0)
            state.SkipWithError("UART download failed");
        const auto counters = chip.counters();
        const uint64_t commands = totalCommands(counters.commands);
        std::map<uint32_t, uint32_t> erases;
        for (const auto &e : chip.commandLog()) {
            if (e.code == 0x13 && e.status == 0)
                ++erases[e.address];
        }
        uint64_t wire = 0;
        const double model = uartModelSeconds(chip.commandLog(), o.timing, baud, &wire);
        report(state, "UART", wallS, model, cpu, commands, wire, erases);
        uart.deviceRemoved(QString());
        thread.quit();
        thread.wait();
        state.ResumeTiming();
    }
    qunsetenv("KZ_SIM_DIR");
}

} // namespace

BENCHMARK(BM_UsbDownload1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UartDownload1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
