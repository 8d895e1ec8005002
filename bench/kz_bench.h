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
};

#endif // KZ_BENCH_H
