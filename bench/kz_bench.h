#ifndef KZ_BENCH_H
#define KZ_BENCH_H

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

// What the benchmark programs share.
class kz_bench
{
public:
    // Runs the registered benchmarks through reporter. args: the program
    // name, then the command line's flags; defaults go in between, so that a
    // flag given on the command line comes later and wins. 0, or 1 for an
    // argument Google Benchmark does not know.
    static int run(std::vector<char *> args, const std::vector<std::string> &defaults,
                   benchmark::BenchmarkReporter &reporter);

    // A measured figure against its goal: at least goal, or at most goal if
    // atMost. The judgement is on the measured value; the figure is printed
    // with decimals places, or more where that many would put it on the
    // other side of the goal (0.9993 against 1.0: "0.999", not "1.00").
    struct Judged
    {
        std::string figure;
        bool met = false;
    };
    static Judged judge(double value, double goal, bool atMost = false, int decimals = 2);

    // The median of a row's repetitions in seconds of real time: true and
    // *seconds set for the row's median aggregate, false for any other run.
    static bool medianSeconds(const benchmark::BenchmarkReporter::Run &run, double *seconds);

    // A field of /proc/self/status in KiB ("VmRSS", "VmHWM", ...); -1 when
    // it cannot be read.
    static long long statusKiB(const char *field);
    // Resets the process's peak resident memory (VmHWM) to the memory in
    // use, through /proc/self/clear_refs.
    static bool resetPeak();
};

#endif // KZ_BENCH_H
