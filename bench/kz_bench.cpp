#include "kz_bench.h"

int kz_bench::run(std::vector<char *> args, const std::vector<std::string> &defaults,
                  benchmark::BenchmarkReporter &reporter)
{
    std::vector<std::string> flags = defaults;
    std::vector<char *> withDefaults(args.begin(), args.begin() + (args.empty() ? 0 : 1));
    for (std::string &flag : flags)
        withDefaults.push_back(&flag[0]);
    if (!args.empty())
        withDefaults.insert(withDefaults.end(), args.begin() + 1, args.end());
    int count = static_cast<int>(withDefaults.size());
    benchmark::Initialize(&count, withDefaults.data());
    if (benchmark::ReportUnrecognizedArguments(count, withDefaults.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
