// Downloads of a 1 MiB image through the real controllers in their threads to
// the simulated chips with their timing models on, over USB and over the
// UART. Every repetition starts a fresh chip with blank flash and downloads
// twice on it: the first download, then the same image again onto the chip
// that now holds it (on USB on the same attachment).
//
// Per download it records the wall time, the chip's modelled time (what its
// timing model charged: wire or bus time, command latency, flash work, the
// protocol's pauses), their ratio (what the tool adds beyond the link and the
// flash), the controller thread's CPU time per MiB, the counts of the work,
// and the physical lower bound of that work computed from the chip's counts
// (UART: every byte on the wire at 10 bits per byte; USB: commands x latency
// + bytes / bandwidth; both plus the flash's erase, program and CRC times)
// with the ratio modelled / bound. The closing summary gives the minimum and
// the median over the repetitions (3 unless --benchmark_repetitions says
// otherwise).
//
// Beside each channel's rows through the controllers (what the window runs)
// the same downloads run through the built command line tk38-cli, one process
// per download, timed by the download's own "seconds" in its JSON result
// (from the start of the download to its result, as the controller rows time
// it); the summary gives the ratio of the medians, command line over window,
// against the goal of 1 % at most. Every row downloads the same 1 MiB file,
// an older-format ko48 file (its upgrade address 0x1000) that the file
// intake takes for both channels. Repetitions run in random interleaved
// order, so that a change of load meets every row alike.
//
// A production line's row: four USB chips, four tk38-cli processes started
// together, each pinned to one chip with --device, against one process on
// one chip alone; wall time from the start to the last exit, and the ratio
// four / one against the goal of 1.15 at most.
//
// Run: KZ_SIM_DIR is set by the benchmark itself (a fresh directory).

#include "kz_bench.h"
#include "kz_fixture_writer.h"
#include "kz_serial_port.h"
#include "kz_serialportdevice.h"
#include "kz_sim_uart_chip.h"
#include "kz_sim_usb_chip.h"
#include "kz_usbdevice.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const int kImageSize = 1024 * 1024;
const int kDefaultRepetitions = 3;
const int kWaitMs = 600000;
const uint32_t kUartBaud = 1000000;
const uint32_t kUpgradeAddress = 0x1000;
const quint16 kChipKey = 0x1234;
// The command line may exceed the window's time by this share at most.
const double kCliGoal = 1.01;
// Four processes on four chips may take this share longer than one alone.
const double kFourChipsGoal = 1.15;

// A common SPI NOR part: typical erase and program times.
const uint32_t kSectorEraseUs = 45000; // 4 KiB
const uint32_t kBlockEraseUs = 150000; // 64 KiB
const uint32_t kPageEraseUs = 10000; // 256 bytes
const uint32_t kProgramUsPerPage = 700; // 256 bytes
const uint32_t kCrcUsPerKiB = 20;

const uint32_t kUsbLatencyUs = 1000;
const uint32_t kUsbBytesPerSecond = 1000000;

// An older-format ko48 file of 1 MiB: heads, zones and tail record, then
// bytes that are never 0xFF up to its end.
QByteArray image()
{
    QByteArray data = kz_fixture_writer::olderFormatFile("ko48", kChipKey, kUpgradeAddress);
    quint32 state = 12345;
    while (data.size() < kImageSize) {
        state = state * 1103515245u + 12345u;
        data.append(static_cast<char>((state >> 16) % 0xFE));
    }
    return data;
}

// The image as a file in dir; its path.
QString imageFile(const QTemporaryDir &dir)
{
    QFile file(dir.filePath(QStringLiteral("bench1MiB.bin")));
    const QByteArray data = image();
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QString();
    return file.fileName();
}

QByteArray loader(const char *name)
{
    QFile file(QStringLiteral(":/loader/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A value raised in another thread, waited for without polling.
class Latch
{
public:
    void raise(int value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = value;
        m_raised = true;
        m_changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raised = false;
    }
    // The raised value, or -1 on time-out.
    int wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return m_raised; }))
            return -1;
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
    int m_value = 0;
};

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

// The figures of one download.
struct Figures
{
    double wall = 0; // s
    double cpu = 0; // s, controller thread
    double model = 0; // s
    double bound = 0; // s
    uint64_t commands = 0;
    uint64_t wireBytes = 0;
    uint64_t sectorsErased = 0; // distinct 4 KiB sectors
    uint64_t mostErases = 0; // of one sector
    double process = 0; // s, the command line's process from start to exit
    bool failed = false;
};

// Starts a download, waits for its result and fills the wall and CPU time.
template<typename Start> void timeDownload(Figures &f, clockid_t cpuClock, Start start, Latch &done)
{
    done.reset();
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds(cpuClock);
    start();
    f.failed = done.wait(kWaitMs) != 0;
    f.wall = double(wall.nsecsElapsed()) / 1e9;
    f.cpu = cpuSeconds(cpuClock) - cpuBefore;
}

template<typename Map> uint64_t totalCommands(const Map &commands)
{
    uint64_t total = 0;
    for (const auto &c : commands)
        total += c.second;
    return total;
}

void setErases(Figures &f, const std::map<uint32_t, uint32_t> &erases)
{
    f.sectorsErased = erases.size();
    for (const auto &e : erases)
        f.mostErases = std::max<uint64_t>(f.mostErases, e.second);
}

double flashSeconds(uint64_t pageErases, uint64_t sectorErases, uint64_t blockErases,
                    uint64_t pagesProgrammed, double crcKiB)
{
    return (double(pageErases) * kPageEraseUs + double(sectorErases) * kSectorEraseUs
            + double(blockErases) * kBlockEraseUs + double(pagesProgrammed) * kProgramUsPerPage
            + crcKiB * kCrcUsPerKiB)
        / 1e6;
}

void addCounters(benchmark::State &state, const std::string &prefix, const Figures &f)
{
    const double mib = double(kImageSize) / (1024.0 * 1024.0);
    state.counters[prefix + "wall_s"] = f.wall;
    state.counters[prefix + "model_s"] = f.model;
    state.counters[prefix + "wall_per_model"] = f.model > 0 ? f.wall / f.model : 0;
    // The command line's rows: the whole process, start to exit; no thread
    // CPU time of its controller.
    if (f.process > 0)
        state.counters[prefix + "process_s"] = f.process;
    else
        state.counters[prefix + "cpu_ms_per_MiB"] = f.cpu * 1000.0 / mib;
    state.counters[prefix + "bound_s"] = f.bound;
    state.counters[prefix + "model_per_bound"] = f.bound > 0 ? f.model / f.bound : 0;
    state.counters[prefix + "commands"] = double(f.commands);
    state.counters[prefix + "wire_bytes"] = double(f.wireBytes);
    state.counters[prefix + "sectors_erased"] = double(f.sectorsErased);
    state.counters[prefix + "most_erases"] = double(f.mostErases);
}

void report(benchmark::State &state, const Figures &first, const Figures &second)
{
    if (first.failed || second.failed)
        state.SkipWithError(first.failed ? "first download failed" : "second download failed");
    addCounters(state, "first_", first);
    addCounters(state, "second_", second);
    state.SetIterationTime(first.wall);
}

// One repetition on a fresh controller of type Device in a thread of its own:
// setUp gives it its settings and the device; once it is online, two timed
// downloads, each with the figures that fill() takes from the chip's counts.
template<typename Device, typename Chip, typename SetUp, typename Fill>
void downloadTwice(benchmark::State &state, Chip &chip, SetUp setUp, Fill fill, int onlineWaitMs)
{
    QThread thread;
    Device device;
    device.moveToThread(&thread);
    Latch online;
    Latch finished;
    QObject::connect(&device, &Device::deviceOnline, [&](bool b) {
        if (b)
            online.raise(0);
    });
    QObject::connect(&device, &Device::downloadFinished,
                     [&](int code, QString) { finished.raise(code); });
    thread.start();
    setUp(device);
    if (online.wait(onlineWaitMs) != 0) {
        state.SkipWithError("chip not online");
    } else {
        const clockid_t cpuClock = threadClock(&device);
        Figures first, second;
        for (Figures *f : {&first, &second}) {
            chip.clearLog();
            chip.resetCounters();
            timeDownload(
                *f, cpuClock, [&] { device.startDownload(); }, finished);
            fill(*f, chip);
        }
        report(state, first, second);
    }
    device.deviceRemoved(QString());
    thread.quit();
    thread.wait();
}

// ---- USB --------------------------------------------------------------------

// The chip's counts of one download as figures: the bound is every transfer's
// latency and data phase plus the flash work the command log shows.
void usbFigures(Figures &f, const kz_sim_usb_chip &chip)
{
    const auto counters = chip.counters();
    const auto log = chip.log();
    uint64_t pageErases = 0, sectorErases = 0, blockErases = 0, pages = 0;
    double crcKiB = 0;
    for (const auto &e : log) {
        if (e.operation != 2 || e.status != 0)
            continue;
        const uint8_t op = e.cdb[0], sub = e.cdb[1];
        uint32_t len16 = uint32_t(e.cdb[6]) << 8 | e.cdb[7];
        if (len16 == 0)
            len16 = 65536;
        if (op == 0xFB && sub == 0x00)
            ++blockErases;
        else if (op == 0xFB && sub == 0x01)
            ++sectorErases;
        else if (op == 0xFB && sub == 0x42)
            ++pageErases;
        else if (op == 0xFB && sub == 0x04)
            pages += (len16 + 255) / 256;
        else if (op == 0xFC && sub == 0x13)
            crcKiB += len16 / 1024.0;
    }
    f.commands = totalCommands(counters.commands);
    const uint64_t bytes = counters.bytesToChip + counters.bytesFromChip;
    // 16-byte command block per transfer plus its data phase.
    f.wireBytes = bytes + 16 * f.commands;
    f.model = double(counters.modelledUs) / 1e6;
    f.bound = (double(f.commands) * kUsbLatencyUs + double(bytes) * 1e6 / kUsbBytesPerSecond) / 1e6
        + flashSeconds(pageErases, sectorErases, blockErases, pages, crcKiB);
    setErases(f, counters.sectorErases);
}

kz_sim_usb_chip::Options usbChipOptions()
{
    kz_sim_usb_chip::Options o;
    o.chipType = "ko48";
    o.chipKey = kChipKey;
    o.flashId = 0x00C84015; // 2 MiB
    o.timing.enabled = true;
    o.timing.commandLatencyUs = kUsbLatencyUs;
    o.timing.busBytesPerSecond = kUsbBytesPerSecond;
    o.timing.sectorEraseUs = kSectorEraseUs;
    o.timing.blockEraseUs = kBlockEraseUs;
    o.timing.pageEraseUs = kPageEraseUs;
    o.timing.programUsPerPage = kProgramUsPerPage;
    o.timing.crcUsPerKiB = kCrcUsPerKiB;
    return o;
}

void BM_UsbDownload1MiB(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    qputenv("KZ_SIM_DIR", simDir.path().toLocal8Bit());

    const kz_sim_usb_chip::Options o = usbChipOptions();
    kz_sim_usb_chip chip(simDir.path(), 'E', o);
    if (!chip.start()) {
        state.SkipWithError("USB chip did not start");
        return;
    }

    const QByteArray file = image();
    for (auto _ : state) {
        downloadTwice<KZ_usbDevice>(
            state, chip,
            [&](KZ_usbDevice &usb) {
                usb.setChipType("ko48");
                usb.setLoader(loader("ko48loader.bin"));
                usb.setChipKey(kChipKey);
                usb.setDownloadFile(file);
                usb.deviceArrived(QStringLiteral("E:ko48uboot1.00"));
            },
            usbFigures, 30000);
    }
    qunsetenv("KZ_SIM_DIR");
}

// ---- UART -------------------------------------------------------------------

// The chip's counts of one download as figures: the bound is every byte on
// the wire, both ways, plus the flash work.
void uartFigures(Figures &f, const kz_sim_uart_chip &chip)
{
    const auto c = chip.counters();
    f.commands = totalCommands(c.commands);
    f.wireBytes = c.bytesReceived + c.bytesSent;
    f.model = double(c.modelledUs) / 1e6;
    f.bound = double(f.wireBytes) * 10 / kUartBaud
        + flashSeconds(c.pageErases, c.sectorErases, c.blockErases, (c.bytesProgrammed + 255) / 256,
                       double(c.crcKiB));
    std::map<uint32_t, uint32_t> erases;
    for (const auto &e : chip.commandLog()) {
        if (e.code == 0x13 && e.status == 0)
            ++erases[e.address];
    }
    setErases(f, erases);
}

kz_sim_uart_chip::Options uartChipOptions()
{
    kz_sim_uart_chip::Options o;
    o.chipType = "ko48";
    o.flashId = 0x00EF4015; // 2 MiB
    o.upgradeAddress = kUpgradeAddress;
    o.timing.enabled = true;
    o.timing.wireTime = true;
    o.timing.sectorEraseUs = kSectorEraseUs;
    o.timing.blockEraseUs = kBlockEraseUs;
    o.timing.pageEraseUs = kPageEraseUs;
    o.timing.programUsPerPage = kProgramUsPerPage;
    o.timing.crcUsPerKiB = kCrcUsPerKiB;
    return o;
}

void BM_UartDownload1MiB(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    qputenv("KZ_SIM_DIR", simDir.path().toLocal8Bit());

    const kz_sim_uart_chip::Options o = uartChipOptions();
    kz_sim_uart_chip chip(simDir.path(), "ttyBENCH", o);
    if (!chip.start()) {
        state.SkipWithError("UART chip did not start");
        return;
    }

    const QByteArray file = image();
    for (auto _ : state) {
        downloadTwice<KZ_serialportDevice>(
            state, chip,
            [&](KZ_serialportDevice &uart) {
                uart.setChipType("ko48");
                uart.setLoader(loader("ko48Serialloader.enc"));
                uart.setDownloadFile(file);
                uart.setCmdZoomAddress(kUpgradeAddress);
                uart.setBaudrate(static_cast<uchar>(kUartBaud / 10000));
                uart.deviceArrived(chip.portPath());
            },
            uartFigures, 60000);
    }
    qunsetenv("KZ_SIM_DIR");
}

// ---- the command line -------------------------------------------------------

// One download through tk38-cli: the download's own "seconds" of its JSON
// result as the wall time, the process from start to exit beside it.
void cliDownload(Figures &f, const QString &simDir, const QStringList &args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KZ_SIM_DIR"), simDir);
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer wall;
    wall.start();
    process.start(QStringLiteral(KZ_CLI_PATH), args);
    const bool ended = process.waitForFinished(kWaitMs);
    f.process = double(wall.nsecsElapsed()) / 1e9;
    f.failed = true;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("result")) {
            f.wall = event.value(QStringLiteral("seconds")).toDouble();
            f.failed = event.value(QStringLiteral("code")).toInt(-1) != 0;
        }
    }
    if (!ended || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        f.failed = true;
}

// One repetition: the first and the second download, each a run of its own.
template<typename Chip, typename Fill>
void cliDownloadTwice(benchmark::State &state, Chip &chip, const QString &simDir,
                      const QStringList &args, Fill fill)
{
    Figures first, second;
    for (Figures *f : {&first, &second}) {
        chip.clearLog();
        chip.resetCounters();
        cliDownload(*f, simDir, args);
        fill(*f, chip);
    }
    report(state, first, second);
}

void BM_UsbDownload1MiB_Cli(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    kz_sim_usb_chip chip(simDir.path(), 'E', usbChipOptions());
    const QString file = imageFile(simDir);
    if (!chip.start() || file.isEmpty()) {
        state.SkipWithError("USB chip or file not there");
        return;
    }
    for (auto _ : state)
        cliDownloadTwice(state, chip, simDir.path(), {"download", file, "--json", "--wait", "60"},
                         usbFigures);
}

void BM_UartDownload1MiB_Cli(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    kz_sim_uart_chip chip(simDir.path(), "ttyBENCH", uartChipOptions());
    const QString file = imageFile(simDir);
    if (!chip.start() || file.isEmpty()) {
        state.SkipWithError("UART chip or file not there");
        return;
    }
    const QString baud = QString::number(kUartBaud / 10000);
    for (auto _ : state)
        cliDownloadTwice(state, chip, simDir.path(),
                         {"download", file, "--json", "--wait", "60", "--channel", chip.portPath(),
                          "--baud", baud},
                         uartFigures);
}

// tk38-cli processes started together, one per device (--device): the wall
// time from the first start to the last exit; false when one failed.
bool cliTogether(const QString &simDir, const QString &file, const QStringList &devices,
                 double &seconds)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KZ_SIM_DIR"), simDir);
    std::vector<std::unique_ptr<QProcess>> processes;
    QElapsedTimer wall;
    wall.start();
    for (const QString &device : devices) {
        processes.push_back(std::make_unique<QProcess>());
        QProcess &process = *processes.back();
        process.setProcessEnvironment(env);
        process.setStandardErrorFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral(KZ_CLI_PATH),
                      {"download", file, "--json", "--wait", "60", "--device", device});
    }
    bool ok = true;
    for (const auto &process : processes) {
        const bool ended = process->waitForFinished(kWaitMs);
        ok = ok && ended && process->exitStatus() == QProcess::NormalExit
            && process->exitCode() == 0;
    }
    seconds = double(wall.nsecsElapsed()) / 1e9;
    return ok;
}

void BM_UsbFourChips_Cli(benchmark::State &state)
{
    QTemporaryDir simDir(QStringLiteral("/tmp/kzbench-XXXXXX"));
    std::vector<std::unique_ptr<kz_sim_usb_chip>> chips;
    QStringList ports;
    for (const char letter : {'E', 'F', 'G', 'H'}) {
        kz_sim_usb_chip::Options o = usbChipOptions();
        o.keepLog = false;
        chips.push_back(std::make_unique<kz_sim_usb_chip>(simDir.path(), letter, o));
        ports << QString(QLatin1Char(letter));
    }
    const QString file = imageFile(simDir);
    for (const auto &chip : chips) {
        if (!chip->start() || file.isEmpty()) {
            state.SkipWithError("USB chips or file not there");
            return;
        }
    }
    for (auto _ : state) {
        double one = 0, four = 0;
        for (const auto &chip : chips)
            chip->fillFlash(0xFF);
        bool ok = cliTogether(simDir.path(), file, ports.mid(0, 1), one);
        for (const auto &chip : chips)
            chip->fillFlash(0xFF);
        ok = ok && cliTogether(simDir.path(), file, ports, four);
        if (!ok) {
            state.SkipWithError("a download failed");
            return;
        }
        state.SetIterationTime(four);
        state.counters["one_s"] = one;
        state.counters["four_s"] = four;
        state.counters["four_per_one"] = one > 0 ? four / one : 0;
    }
}

// ---- summary ----------------------------------------------------------------

// Console output of each repetition, then the minimum and median of every
// figure per channel and download.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    SummaryReporter()
        : ConsoleReporter(OO_None)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto &channel = m_values[run.run_name.function_name];
            for (const auto &counter : run.counters)
                channel[counter.first].push_back(counter.second.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const struct
        {
            const char *function;
            const char *channel;
        } channels[] = {{"BM_UsbDownload1MiB", "USB"},
                        {"BM_UsbDownload1MiB_Cli", "USB through tk38-cli"},
                        {"BM_UartDownload1MiB", "UART"},
                        {"BM_UartDownload1MiB_Cli", "UART through tk38-cli"}};
        const struct
        {
            const char *key;
            const char *text;
            const char *format;
        } figures[] = {
            {"wall_s", "wall time, s", "%12.3f"},
            {"model_s", "modelled time, s", "%12.3f"},
            {"wall_per_model", "wall / modelled", "%12.3f"},
            {"cpu_ms_per_MiB", "tool CPU, ms per MiB", "%12.1f"},
            {"process_s", "tk38-cli process, start to exit, s", "%12.3f"},
            {"bound_s", "physical lower bound, s", "%12.3f"},
            {"model_per_bound", "modelled / bound", "%12.3f"},
            {"commands", "commands", "%12.0f"},
            {"wire_bytes", "bytes on the wire", "%12.0f"},
            {"sectors_erased", "sectors erased", "%12.0f"},
            {"most_erases", "most erases of a sector", "%12.0f"},
        };
        for (const auto &channel : channels) {
            const auto found = m_values.find(channel.function);
            if (found == m_values.end())
                continue;
            for (const char *download : {"first", "second"}) {
                const std::string prefix = std::string(download) + "_";
                const auto wall = found->second.find(prefix + "wall_s");
                if (wall == found->second.end())
                    continue;
                std::printf("\n%s, %s download, %zu repetitions %13s %12s\n", channel.channel,
                            download, wall->second.size(), "min", "median");
                for (const auto &figure : figures) {
                    std::vector<double> v = found->second[prefix + figure.key];
                    if (v.empty())
                        continue;
                    std::sort(v.begin(), v.end());
                    const double median = medianOf(v);
                    std::printf("  %-36s", figure.text);
                    std::printf(figure.format, v.front());
                    std::printf(figure.format, median);
                    std::printf("\n");
                }
            }
        }
        printCliRatios();
        printFourChips();
        std::fflush(stdout);
    }

private:
    static double medianOf(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // The command line's median wall time over the window's, per channel and
    // download, against the goal.
    void printCliRatios()
    {
        const struct
        {
            const char *window;
            const char *cli;
            const char *channel;
        } pairs[] = {{"BM_UsbDownload1MiB", "BM_UsbDownload1MiB_Cli", "USB"},
                     {"BM_UartDownload1MiB", "BM_UartDownload1MiB_Cli", "UART"}};
        bool header = false;
        for (const auto &pair : pairs) {
            for (const char *download : {"first", "second"}) {
                const std::string key = std::string(download) + "_wall_s";
                const std::vector<double> &window = m_values[pair.window][key];
                const std::vector<double> &cli = m_values[pair.cli][key];
                if (window.empty() || cli.empty())
                    continue;
                if (!header) {
                    std::printf("\ntk38-cli against the window (median wall time, goal: at "
                                "most %.2f)\n",
                                kCliGoal);
                    header = true;
                }
                const double windowMedian = medianOf(window);
                const double ratio = windowMedian > 0 ? medianOf(cli) / windowMedian : 0;
                const kz_bench::Judged judged = kz_bench::judge(ratio, kCliGoal, true, 3);
                std::printf("  %-5s %-6s download: %s ... %s\n", pair.channel, download,
                            judged.figure.c_str(), judged.met ? "met" : "missed");
            }
        }
    }

    // Four processes on four chips against one alone: the medians of the
    // wall times and their ratio, against the goal.
    void printFourChips()
    {
        auto &row = m_values["BM_UsbFourChips_Cli"];
        const std::vector<double> &one = row["one_s"];
        const std::vector<double> &four = row["four_s"];
        if (one.empty() || four.empty())
            return;
        const double oneMedian = medianOf(one);
        const double ratio = oneMedian > 0 ? medianOf(four) / oneMedian : 0;
        const kz_bench::Judged judged = kz_bench::judge(ratio, kFourChipsGoal, true, 3);
        std::printf("\nFour USB chips, one tk38-cli each (--device), against one alone, %zu "
                    "repetitions %8s %12s\n",
                    one.size(), "min", "median");
        std::printf("  %-36s%12.3f%12.3f\n", "one chip alone, wall time, s",
                    *std::min_element(one.begin(), one.end()), oneMedian);
        std::printf("  %-36s%12.3f%12.3f\n", "four chips together, wall time, s",
                    *std::min_element(four.begin(), four.end()), medianOf(four));
        std::printf("  four / one (medians, goal: at most %.2f): %s ... %s\n", kFourChipsGoal,
                    judged.figure.c_str(), judged.met ? "met" : "missed");
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> m_values;
};

} // namespace

BENCHMARK(BM_UsbDownload1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UsbDownload1MiB_Cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UartDownload1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UartDownload1MiB_Cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UsbFourChips_Cli)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The controllers' debug lines would bury the figures.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    // Repetitions by default; a flag given on the command line wins.
    SummaryReporter reporter;
    return kz_bench::run({argv, argv + argc},
                         {"--benchmark_repetitions=" + std::to_string(kDefaultRepetitions),
                          "--benchmark_enable_random_interleaving=true"},
                         reporter);
}
