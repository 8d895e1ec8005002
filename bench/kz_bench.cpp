/*
 * Support for the benchmark programs on Linux: a runner that places default flags ahead of the
 * user's on Google Benchmark's command line, a formatter that keeps a printed figure on the same
 * side of its goal as the measured value, and readers of median aggregates and /proc/self memory
 * figures. The calls share no state.
 */
#include "kz_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int kz_bench::run(std::vector<char *> args, const std::vector<std::string> &defaults,
                  benchmark::BenchmarkReporter &reporter)
{
    // flags is a mutable copy, so &flag[0] gives the char* that Initialize expects; withDefaults
    // points into it, so flags must not grow or die before the run ends.
    std::vector<std::string> flags = defaults;
    std::vector<char *> withDefaults(args.begin(), args.begin() + (args.empty() ? 0 : 1));
    for (std::string &flag : flags)
        withDefaults.push_back(&flag[0]);
    if (!args.empty())
        withDefaults.insert(withDefaults.end(), args.begin() + 1, args.end());
    // Initialize removes the flags it knows and lowers count, so anything left after the program
    // name is an unknown argument.
    int count = static_cast<int>(withDefaults.size());
    benchmark::Initialize(&count, withDefaults.data());
    if (benchmark::ReportUnrecognizedArguments(count, withDefaults.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

kz_bench::Judged kz_bench::judge(double value, double goal, bool atMost, int decimals)
{
    const auto meets = [&](double x) { return atMost ? x <= goal : x >= goal; };
    const bool met = meets(value);
    char text[64] = {};
    // Twenty decimals give back any figure above 0.001 as it was measured.
    for (int places = decimals; places <= 20; ++places) {
        std::snprintf(text, sizeof(text), "%.*f", places, value);
        // Example: 2.004 against an at-most goal of 2.0 is not met; two places print 2.00, which
        // would meet it, so the loop goes on to 2.004.
        if (meets(std::strtod(text, nullptr)) == met)
            break;
    }
    return {text, met};
}

bool kz_bench::medianSeconds(const benchmark::BenchmarkReporter::Run &run, double *seconds)
{
    using Run = benchmark::BenchmarkReporter::Run;
    if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
        return false;
    *seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    return true;
}

long long kz_bench::statusKiB(const char *field)
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    const size_t length = std::strlen(field);
    long long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof(line), status)) {
        // The colon keeps a field from matching a longer name that begins with it; strtoll skips
        // the spaces and stops at the unit.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kib = std::strtoll(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

bool kz_bench::resetPeak()
{
    FILE *refs = std::fopen("/proc/self/clear_refs", "w");
    if (!refs)
        return false;
    const bool written = std::fputs("5", refs) >= 0;
    // fputs only fills the stdio buffer, so the write to clear_refs happens at fclose, and
    // fclose's result decides success; the kernel takes "5" as a request to reset VmHWM.
    return std::fclose(refs) == 0 && written;
}
