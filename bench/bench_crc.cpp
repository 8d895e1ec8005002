// Checksums and the app-area descrambler over random buffers.
//
// crc16 and crc32 run over 1 MiB and 64 MiB next to zlib's crc32 over the same
// bytes; the descrambler (stream and 32-byte block form) runs over 1 MiB and
// 16 MiB in place. Every row is repeated (5 times unless
// --benchmark_repetitions says otherwise, the repetitions of all rows in random
// interleaved order) and the closing summary gives, from the median of the
// repetitions, the throughput of each row and for the CRC rows the ratio
// zlib time / tool time (1.0: as fast as zlib) with its goal (at least 0.6
// for crc32, 0.5 for crc16) and whether the measured ratio meets it.
// blank_crc16 looks up the CRC of the 8 KiB chunk: its row gives the time per
// call only.

#include "kz_bench.h"
#include "kz_crypto.h"
#include "kz_util.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int kDefaultRepetitions = 5;
constexpr uint16_t kChipKey = 0x5A3C;

const uint8_t *randomBytes()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(static_cast<size_t>(64 * kMiB));
        std::mt19937_64 gen(20240518);
        for (size_t i = 0; i < v.size(); i += 8) {
            const uint64_t word = gen();
            std::memcpy(v.data() + i, &word, 8);
        }
        return v;
    }();
    return bytes.data();
}

void setBytes(benchmark::State &state)
{
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void zlibCrc32(benchmark::State &state)
{
    const uint8_t *data = randomBytes();
    const auto length = static_cast<uInt>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, data, length));
    setBytes(state);
}

void toolCrc32(benchmark::State &state)
{
    const uint8_t *data = randomBytes();
    const auto length = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(kz_util::crc32(data, length, 0xFFFFFFFFu));
    setBytes(state);
}

void toolCrc16(benchmark::State &state)
{
    const uint8_t *data = randomBytes();
    const auto length = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(kz_util::crc16(data, length));
    setBytes(state);
}

void descrambleBlocks(benchmark::State &state)
{
    const auto length = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> area(randomBytes(), randomBytes() + length);
    for (auto _ : state) {
        kz_crypto::nw26_crc_encode_blocks(kChipKey, area.data(), 0, static_cast<uint32_t>(length));
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void descrambleStream(benchmark::State &state)
{
    const auto length = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> area(randomBytes(), randomBytes() + length);
    for (auto _ : state) {
        kz_crypto::nw26_crc_encode(kChipKey, area.data(), static_cast<uint32_t>(length), 0);
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// The CRC chunk size of the USB write: an erased chunk's expected CRC. The
// common sizes are looked up, so only the time per call means something; the
// row has no throughput.
void blankCrc16(benchmark::State &state)
{
    auto length = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(length); // not folded into a constant
        benchmark::DoNotOptimize(kz_crypto::blank_crc16(length));
    }
}

// Rows that are lookups: no bytes pass through them.
bool isLookup(const std::string &row)
{
    return row == "blank_crc16";
}

// Least zlib time / tool time of the CRC rows; 0: no goal.
//
// The tool's crc32 is zlib's crc32 with the seed inverted around it, so its
// ratio is 1.0 but for noise, and the only goal that means something is "not
// slower than zlib beyond noise". On a shared machine a row's median moves
// between about 3.3 and 5.4 GB/s with the load; over 36 runs the ratio of the
// two alike rows was 1.00 in the middle but ranged from 0.73 to 1.41 (5 of 72
// below 0.9): 0.6 lies below what noise gives, and a crc32 taking twice
// zlib's time misses it. crc16's ratio ranged from 0.73 to 1.22: 0.5 is clear
// of it too.
double ratioGoal(const std::string &row)
{
    if (row == "crc32")
        return 0.6;
    if (row == "crc16")
        return 0.5;
    return 0;
}

using Key = std::pair<std::string, long long>;

// Rows in the order they were registered, for the summary.
std::vector<Key> &registered()
{
    static std::vector<Key> rows;
    return rows;
}

void add(const char *name, void (*function)(benchmark::State &), int64_t size)
{
    benchmark::RegisterBenchmark(name, function)->Arg(size)->UseRealTime();
    registered().push_back({name, size});
}

// Plain console output, then a summary from the medians.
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
            m_rows[{run.run_name.function_name, std::stoll(run.run_name.args)}]
                = Row {seconds, run.repetitions};
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_rows.empty())
            return;
        std::printf("\nMedian of %lld repetitions\n", static_cast<long long>(repetitions()));
        std::printf("%-20s %10s %14s %12s %22s\n", "row", "size", "time", "throughput",
                    "zlib time / tool time");
        // blank_crc16's time is per call of a lookup: no throughput.
        for (const Key &key : registered()) {
            const auto found = m_rows.find(key);
            if (found == m_rows.end())
                continue;
            const Row &row = found->second;
            std::printf("%-20s %6lld KiB %11.3f us", key.first.c_str(),
                        static_cast<long long>(key.second / 1024), row.seconds * 1e6);
            if (isLookup(key.first))
                std::printf(" %12s", "-");
            else
                std::printf(" %7.3f GB/s", static_cast<double>(key.second) / row.seconds / 1e9);
            const auto zlib = m_rows.find({"zlib_crc32", key.second});
            if (key.first.rfind("crc", 0) == 0 && zlib != m_rows.end()) {
                const double ratio = zlib->second.seconds / row.seconds;
                if (const double goal = ratioGoal(key.first); goal > 0) {
                    const kz_bench::Judged judged = kz_bench::judge(ratio, goal);
                    std::printf(" %22s   goal \u2265 %.1f: %s", judged.figure.c_str(), goal,
                                judged.met ? "met" : "missed");
                } else {
                    std::printf(" %22.2f", ratio);
                }
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    struct Row
    {
        double seconds = 0;
        int64_t repetitions = 0;
    };

    int64_t repetitions() const
    {
        int64_t least = 0;
        for (const auto &entry : m_rows)
            least
                = least == 0 ? entry.second.repetitions : std::min(least, entry.second.repetitions);
        return least;
    }

    std::map<Key, Row> m_rows;
};

} // namespace

int main(int argc, char **argv)
{
    // Repetitions, interleaved in random order so that a change of load on
    // the machine hits every row alike, and aggregates only by default; flags
    // given on the command line come later and win.
    randomBytes();
    for (int64_t size : {kMiB, 64 * kMiB}) {
        add("zlib_crc32", zlibCrc32, size);
        add("crc32", toolCrc32, size);
        add("crc16", toolCrc16, size);
    }
    for (int64_t size : {kMiB, 16 * kMiB}) {
        add("descramble_blocks", descrambleBlocks, size);
        add("descramble_stream", descrambleStream, size);
    }
    add("blank_crc16", blankCrc16, 8192);

    SummaryReporter reporter;
    return kz_bench::run({argv, argv + argc},
                         {"--benchmark_repetitions=" + std::to_string(kDefaultRepetitions),
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true"},
                         reporter);
}
