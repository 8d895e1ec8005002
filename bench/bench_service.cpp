// The clients of the firmware service against compression bombs, and the
// rate of a large download, through the local HTTPS test server of the
// tests (tests/support/kz_test_https_server.py; python3 and openssl).
//
// Memory rows: the server time of the service client and of the update
// client and the update client's file list, each answered by a compressed
// reply that inflates to 1 GiB or 4 GiB (gzip or deflate, framed by length or
// chunked, written by the server as fast as it can). Each repetition runs
// the request once with a small answer and once with the bomb, each with the
// process's peak resident memory (VmHWM) reset just before through
// /proc/self/clear_refs; a request's figure is the rise of the peak over the
// resident memory at the reset, and the row's figure the bomb's rise minus
// the small answer's (goal: at most 24 MiB, the 4 MiB bound, the buffer that
// grows to hold it and the decoder's working memory). The process keeps
// allocations from 128 KiB up in mappings of their own (a fixed mmap
// threshold) and trims the heap before each reset, so that what one request
// freed is not reused unseen by the next.
//
// Download rows: a 64 MiB file through the update client and through the
// service client's file client, sent plain and gzip (framed by length), with
// its size checked (and by the service client its MD5); the rate in MiB/s,
// with goals a little below the rates of the clients when the toolkit
// inflated bodies, with the process's CPU time and minor page faults per
// download. A baseline row reads the same plain answer from the test server
// through a bare TLS socket, a fresh connection each time as the update
// client makes: the rate at which the server delivers over the loopback in
// this run, which no client passes. The plain downloads are judged against
// it as a ratio of rates, which a loaded or slower machine changes far less
// than the rates themselves.
//
// Every row is repeated (3 times unless --benchmark_repetitions says
// otherwise, in random interleaved order). The closing summary gives per
// memory row the largest figure of its repetitions and per download row the
// rate from the median time, each with its goal, "met" or "missed", then the
// plain downloads' ratios to the baseline.

#include "kz_bench.h"
#include "kz_client_thread.h"
#include "kz_file.h"
#include "kz_file_list_item.h"
#include "kz_result.h"
#include "kz_service_test_env.h"
#include "kz_serviceprotocol.h"
#include "kz_servicesettings.h"
#include "kz_tovuclient.h"
#include "kz_tovuclientex.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonObject>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kDefaultRepetitions = 3;
constexpr double kRiseGoalMiB = 24;
// Goals of the download rate, somewhat below what the clients reached with
// the toolkit inflating, on the machine that set them (230 to 253 MiB/s
// through the update client, 105 to 121 MiB/s through the service client,
// whose file client also takes the MD5 of the file).
constexpr double kUpdateRateGoalMiBs = 180;
constexpr double kServiceRateGoalMiBs = 90;
// Goals of a plain download's rate over the baseline's in the same run,
// below what a loaded machine gave: through the update client 0.80 to 1.11
// on a quiet machine, down to 0.50 on a loaded one; through the service
// client, whose file client also takes the MD5 of the file, 0.48 to 0.59
// quiet, down to 0.35 loaded.
constexpr double kUpdateRatioGoal = 0.45;
constexpr double kServiceRatioGoal = 0.3;
constexpr int kDownloadSize = int(64 * kMiB);
constexpr int kReplyLimitMs = 120000;

KZ_ServiceTestEnv *g_env = nullptr;

// ------------------------------------------------------------------ memory

// The rise of the peak resident memory over the memory in use while
// request runs, in KiB; -1 when the peak cannot be reset.
template<typename Request> qint64 peakRise(Request request)
{
    malloc_trim(0);
    if (!kz_bench::resetPeak())
        return -1;
    const qint64 before = kz_bench::statusKiB("VmRSS");
    request();
    return kz_bench::statusKiB("VmHWM") - before;
}

// The CPU time of the whole process so far (every thread) in ms, and its
// minor page faults (fresh memory touched: a measure of the buffers that a
// download allocates, which a loaded machine does not change).
struct ProcessUsage
{
    double cpuMs = 0;
    double minorFaults = 0;
};
ProcessUsage processUsage()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms
        = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), double(usage.ru_minflt)};
}

// ------------------------------------------------------------------ clients

// The service client in a thread of its own, as the framework window runs
// it; its requests are waited for in this thread.
class ServiceClient
{
public:
    int serverTime()
    {
        return wait(&KZ_tovuClient::serverTimeReply,
                    [this] { emit m_client->doQuertServerTime(); });
    }

    int download(const KZ_FILE_LIST_ITEM &item, QByteArray *data)
    {
        QEventLoop loop;
        int code = kz_result::Timeout;
        QObject::connect(m_client, &KZ_tovuClient::fileDownloadDone, &loop,
                         [&](int i32Error, KZ_FILE_LIST_ITEM done) {
                             code = i32Error;
                             *data = done.qbaData;
                             loop.quit();
                         });
        emit m_client->doGetFirmwareFromServer(item);
        QTimer::singleShot(kReplyLimitMs, &loop, &QEventLoop::quit);
        loop.exec();
        return code;
    }

private:
    template<typename Start> int wait(void (KZ_tovuClient::*signal)(int, QString), Start start)
    {
        QEventLoop loop;
        int code = kz_result::Timeout;
        QObject::connect(m_client, signal, &loop, [&](int i32Error, QString) {
            code = i32Error;
            loop.quit();
        });
        start();
        QTimer::singleShot(kReplyLimitMs, &loop, &QEventLoop::quit);
        loop.exec();
        return code;
    }

    KZ_ClientThread m_thread;
    KZ_tovuClient *const m_client = m_thread.client;
};

// The baseline: the test server's own rate over the loopback, read through
// a TLS socket in this thread with the service's TLS configuration (a fresh
// connection each time, as the update client makes), the HTTP answer read
// to its end and dropped piece by piece. No client reads faster.
class LoopbackReader
{
public:
    // The bytes of the whole answer (head and body); -1 when the connection
    // failed or did not end within the limit.
    qint64 download(const QUrl &url)
    {
        QSslSocket socket;
        socket.setSslConfiguration(m_tls);
        QEventLoop loop;
        qint64 total = 0;
        QByteArray piece(64 * 1024, '\0');
        QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] {
            socket.write("GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: "
                         + url.host().toLatin1() + "\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(&socket, &QIODevice::readyRead, &loop, [&] {
            for (qint64 got; (got = socket.read(piece.data(), piece.size())) > 0;)
                total += got;
        });
        QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, [&] {
            if (socket.error() != QAbstractSocket::RemoteHostClosedError)
                total = -1;
            loop.quit();
        });
        QTimer::singleShot(kReplyLimitMs, &loop, [&] {
            total = -1;
            loop.quit();
        });
        socket.connectToHostEncrypted(url.host(), quint16(url.port()));
        loop.exec();
        for (qint64 got; total >= 0 && (got = socket.read(piece.data(), piece.size())) > 0;)
            total += got;
        return total;
    }

private:
    KZ_File m_keyFiles;
    const QSslConfiguration m_tls = KZ_serviceSettings::sslConfiguration(m_keyFiles);
};

enum Request { ServiceTime, UpdateTime, UpdateList };
const char *const kRequestNames[]
    = {"service client, time", "update client, time", "update client, list"};

QString requestPath(Request request)
{
    return request == UpdateList ? KZ_ServiceTestEnv::listPath() : KZ_ServiceTestEnv::timePath();
}

QByteArray smallAnswer(Request request)
{
    return request == UpdateList ? QByteArray(R"({"data":[]})")
                                 : QByteArray(R"({"data":2000000000})");
}

// ------------------------------------------------------------------ rows

struct Bomb
{
    const char *encoding;
    const char *framing;
    int gib;
};

const Bomb kBombs[]
    = {{"gzip", "length", 1},     {"gzip", "chunked", 1},   {"deflate", "length", 1},
       {"deflate", "chunked", 1}, {"gzip", "length", 4},    {"gzip", "chunked", 4},
       {"deflate", "length", 4},  {"deflate", "chunked", 4}};

std::string bombName(const Bomb &bomb)
{
    return std::string(bomb.encoding) + " " + bomb.framing + " " + std::to_string(bomb.gib)
        + " GiB";
}

struct MemoryRow
{
    std::string request;
    std::string bomb;
    qint64 worstKiB = -1;
    bool ran = false;
    bool failed = false; // a request did not end as it should
};
std::vector<MemoryRow> g_memoryRows;

// One repetition: the small answer, then the bomb, each once with the peak
// reset; the bomb must end with the request's unreadable-reply failure and
// the small answer succeed.
void memoryRow(benchmark::State &state, Request request, Bomb bomb, size_t row)
{
    KZ_TestHttpsServer &server = *g_env->server;
    ServiceClient service;
    KZ_tovuClientEx update(nullptr, kReplyLimitMs, kReplyLimitMs);
    const auto run = [&](int *code) {
        switch (request) {
        case ServiceTime:
            *code = service.serverTime();
            break;
        case UpdateTime:
            *code = update.queryServerTime();
            break;
        case UpdateList:
            *code = update.queryServerFileList(QStringLiteral("tool"), g_env->customerId, true);
            break;
        }
    };
    const QString path = requestPath(request);
    // A first request outside the measure: connections and TLS set up.
    server.setRoute(path,
                    KZ_TestHttpsServer::generatedRoute(smallAnswer(request), 0, "", "length"));
    int code = 0;
    run(&code);
    for (auto _ : state) {
        server.setRoute(path,
                        KZ_TestHttpsServer::generatedRoute(smallAnswer(request), 0, "", "length"));
        int smallCode = 0;
        const qint64 small = peakRise([&] { run(&smallCode); });
        server.setRoute(path,
                        KZ_TestHttpsServer::generatedRoute(smallAnswer(request),
                                                           qint64(bomb.gib) << 30, bomb.encoding,
                                                           bomb.framing));
        int bombCode = 0;
        const qint64 big = peakRise([&] { run(&bombCode); });
        MemoryRow &m = g_memoryRows[row];
        m.ran = true;
        if (smallCode != 0 || bombCode == 0 || small < 0 || big < 0) {
            m.failed = true;
            state.SkipWithError("a request did not end as it should");
            break;
        }
        m.worstKiB = std::max(m.worstKiB, big - small);
        state.counters["rise_MiB"] = double(big - small) / 1024.0;
    }
}

enum Downloader { UpdateClient, ServiceClientDownload, Baseline };

struct DownloadRow
{
    std::string name;
    Downloader downloader;
    bool plain;
    double goalMiBs = 0; // 0: no goal of its own (the baseline)
    double ratioGoal = 0; // of a plain download over the baseline
    double medianSeconds = 0;
    bool ran = false;
    bool failed = false;
};
std::vector<DownloadRow> g_downloadRows;

void downloadRow(benchmark::State &state, Downloader downloader, const QString &encoding,
                 size_t row)
{
    const QByteArray content = KZ_TestHttpsServer::generatedBody("MZ", kDownloadSize, "mod251");
    const QString link = QStringLiteral("tool_%1.exe").arg(encoding.isEmpty() ? "plain" : encoding);
    g_env->server->setRoute(
        KZ_ServiceTestEnv::downloadPath() + link,
        KZ_TestHttpsServer::generatedRoute("MZ", kDownloadSize, encoding, "length", "mod251"));
    KZ_FILE_LIST_ITEM item;
    item.qsLink = link;
    item.i32Size = content.size();
    item.qsChecksum = KZ_serviceProtocol::md5Text(content);
    QUrl url;
    KZ_serviceProtocol::downloadUrl(KZ_serviceSettings::baseUrl(),
                                    KZ_serviceSettings::path(KZ_serviceSettings::DownloadPath),
                                    link, &url);
    ServiceClient service;
    KZ_tovuClientEx update(nullptr, kReplyLimitMs, kReplyLimitMs);
    LoopbackReader loopback;
    g_downloadRows[row].ran = true;
    ProcessUsage used;
    for (auto _ : state) {
        QByteArray data;
        int code = 0;
        const ProcessUsage before = processUsage();
        switch (downloader) {
        case UpdateClient:
            code = update.download(item);
            data = update.getDownloadData();
            break;
        case ServiceClientDownload:
            code = service.download(item, &data);
            break;
        case Baseline: {
            const qint64 read = loopback.download(url);
            code = read >= content.size() ? 0 : int(kz_result::Failed);
            data = content; // the body is not kept, only counted
            break;
        }
        }
        const ProcessUsage after = processUsage();
        used.cpuMs += after.cpuMs - before.cpuMs;
        used.minorFaults += after.minorFaults - before.minorFaults;
        if (code != 0 || data.size() != content.size()) {
            g_downloadRows[row].failed = true;
            state.SkipWithError("the download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * content.size());
    if (state.iterations() > 0) {
        state.counters["cpu_ms"] = used.cpuMs / double(state.iterations());
        state.counters["faults"] = used.minorFaults / double(state.iterations());
    }
}

const DownloadRow *baselineRow()
{
    for (const DownloadRow &row : g_downloadRows) {
        if (row.downloader == Baseline)
            return &row;
    }
    return nullptr;
}

// Plain console output, then the summary.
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
            double seconds = 0;
            if (!kz_bench::medianSeconds(run, &seconds))
                continue;
            for (DownloadRow &row : g_downloadRows) {
                if (run.run_name.function_name == row.name)
                    row.medianSeconds = seconds;
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nRise of the peak resident memory over the same request with a small "
                    "answer, the largest of the repetitions (goal \u2264 %.0f MiB)\n",
                    kRiseGoalMiB);
        for (const MemoryRow &row : g_memoryRows) {
            if (!row.ran)
                continue; // not selected
            std::printf("  %-22s %-22s", row.request.c_str(), row.bomb.c_str());
            if (row.failed || row.worstKiB < 0) {
                std::printf(" %10s   goal \u2264 %.0f MiB: missed (the request failed, or the "
                            "peak could not be reset)\n",
                            "-", kRiseGoalMiB);
                continue;
            }
            const kz_bench::Judged judged
                = kz_bench::judge(double(row.worstKiB) / 1024.0, kRiseGoalMiB, true);
            std::printf(" %6s MiB   goal \u2264 %.0f MiB: %s\n", judged.figure.c_str(),
                        kRiseGoalMiB, judged.met ? "met" : "missed");
        }
        std::printf("\nRate of a %d MiB download, from the median time\n",
                    int(kDownloadSize / kMiB));
        const auto rateOf = [](const DownloadRow &row) {
            return row.failed || row.medianSeconds <= 0
                ? 0.0
                : double(kDownloadSize) / kMiB / row.medianSeconds;
        };
        for (const DownloadRow &row : g_downloadRows) {
            if (!row.ran)
                continue;
            std::printf("  %-45s", row.name.c_str());
            const double rate = rateOf(row);
            if (row.goalMiBs <= 0) {
                if (rate > 0)
                    std::printf(" %8.2f MiB/s   (baseline)\n", rate);
                else
                    std::printf(" %12s   (baseline: the download failed)\n", "-");
                continue;
            }
            if (rate <= 0) {
                std::printf(" %12s   goal \u2265 %.0f MiB/s: missed (the download failed)\n", "-",
                            row.goalMiBs);
                continue;
            }
            const kz_bench::Judged judged = kz_bench::judge(rate, row.goalMiBs);
            std::printf(" %8s MiB/s   goal \u2265 %.0f MiB/s: %s\n", judged.figure.c_str(),
                        row.goalMiBs, judged.met ? "met" : "missed");
        }
        const DownloadRow *baseline = baselineRow();
        bool header = false;
        for (const DownloadRow &row : g_downloadRows) {
            if (!row.ran || !row.plain || row.downloader == Baseline)
                continue;
            if (!header) {
                std::printf("\nRate of a plain download over the baseline's in this run\n");
                header = true;
            }
            std::printf("  %-45s", row.name.c_str());
            const double base = baseline && baseline->ran ? rateOf(*baseline) : 0.0;
            const double rate = rateOf(row);
            if (base <= 0 || rate <= 0) {
                std::printf(" %8s   goal \u2265 %.2f: missed (%s)\n", "-", row.ratioGoal,
                            base <= 0 ? "no baseline: select its row too" : "the download failed");
                continue;
            }
            const kz_bench::Judged judged = kz_bench::judge(rate / base, row.ratioGoal);
            std::printf(" %8s   goal \u2265 %.2f: %s\n", judged.figure.c_str(), row.ratioGoal,
                        judged.met ? "met" : "missed");
        }
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Allocations from 128 KiB up get mappings of their own, returned when
    // freed (a fixed threshold: glibc would otherwise raise it to the
    // largest block freed and serve the next request from a heap that is
    // already resident).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The settings of the clients go to a directory of this run only.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench_service"));
    KZ_ServiceTestEnv env;
    QString error;
    if (!home.isValid() || !env.setUp(&error)) {
        std::fprintf(stderr, "the test server does not start: %s\n", qPrintable(error));
        return 1;
    }
    g_env = &env;

    for (int r = ServiceTime; r <= UpdateList; ++r) {
        for (const Bomb &bomb : kBombs) {
            const size_t row = g_memoryRows.size();
            g_memoryRows.push_back({kRequestNames[r], bombName(bomb)});
            const std::string name
                = std::string("memory/") + kRequestNames[r] + "/" + bombName(bomb);
            benchmark::RegisterBenchmark(name.c_str(), memoryRow, Request(r), bomb, row)
                ->Iterations(1)
                ->UseRealTime();
        }
    }
    const struct
    {
        Downloader downloader;
        const char *name;
        double goalMiBs;
        double ratioGoal;
        bool gzipToo;
    } downloaders[]
        = {{UpdateClient, "update client", kUpdateRateGoalMiBs, kUpdateRatioGoal, true},
           {ServiceClientDownload, "service client", kServiceRateGoalMiBs, kServiceRatioGoal, true},
           {Baseline, "baseline, server over loopback", 0, 0, false}};
    for (const auto &d : downloaders) {
        for (const QString &encoding : {QString(), QStringLiteral("gzip")}) {
            if (!encoding.isEmpty() && !d.gzipToo)
                continue;
            const size_t row = g_downloadRows.size();
            const std::string name
                = std::string("download/") + d.name + "/" + (encoding.isEmpty() ? "plain" : "gzip");
            g_downloadRows.push_back(
                {name, d.downloader, encoding.isEmpty(), d.goalMiBs, d.ratioGoal});
            benchmark::RegisterBenchmark(name.c_str(), downloadRow, d.downloader, encoding, row)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    SummaryReporter reporter;
    return kz_bench::run({argv, argv + argc},
                         {"--benchmark_repetitions=" + std::to_string(kDefaultRepetitions),
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"},
                         reporter);
}
