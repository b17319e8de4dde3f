// Throughput of the sample conversion routines next to a plain memcpy of the
// same block in the same run. Each benchmark reports bytes per second; after
// the run a summary prints every routine's speed as a fraction of memcpy's
// for the same block size. The routines run as the stream uses them (wide
// vectors where the processor has them) and again, under "word/", with the
// plain 64-bit word code that other processors get.

#include "stream/SyncConvert.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using VELANTO::SyncConvert;

namespace {

struct Routine {
    const char* name;
    SyncConvert::Routine fn;
};

void plainMemcpy(unsigned char* dst, const unsigned char* src, uint64_t n) { std::memcpy(dst, src, n); }

const Routine routines[] = {
    {"memcpy", plainMemcpy},
    {"memcpySyncOrg", SyncConvert::memcpySyncOrg},
    {"memcpySyncAntiPhase", SyncConvert::memcpySyncAntiPhase},
    {"memcpySyncByteSwap32", SyncConvert::memcpySyncByteSwap32},
    {"memcpySyncByteSwap32AntiPhase", SyncConvert::memcpySyncByteSwap32AntiPhase},
    {"memcpySyncBitSwap32", SyncConvert::memcpySyncBitSwap32},
    {"memcpySyncBitSwap32AntiPhase", SyncConvert::memcpySyncBitSwap32AntiPhase},
    {"memcpySyncBitByteSwap32", SyncConvert::memcpySyncBitByteSwap32},
    {"memcpySyncBitByteSwap32AntiPhase", SyncConvert::memcpySyncBitByteSwap32AntiPhase},
};

const int64_t sizes[] = {64 << 10, 1 << 20};

// Bytes per second of each run, by block size and routine name.
std::map<int64_t, std::map<std::string, double>> results;

void run(benchmark::State& state, const Routine& r, bool vector)
{
    SyncConvert::useVectorUnit(vector);
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> src(n), dst(n);
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
    for (auto _ : state) {
        r.fn(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    SyncConvert::useVectorUnit(true);
}

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes == run.counters.end()) continue;
            // Names are "[word/]<routine>/<size>".
            const std::string name = run.run_name.function_name;
            const std::string size = run.run_name.args;
            results[std::stoll(size)][name] = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void printSummary()
{
    std::printf("\nSpeed relative to memcpy of the same block (1.00 = as fast)\n");
    std::printf("%-40s %22s %22s\n", "routine", "64 KiB", "1 MiB");
    for (const char* prefix : {"", "word/"}) {
        for (const Routine& r : routines) {
            const std::string name = std::string(prefix) + r.name;
            if (name == "word/memcpy") continue;
            std::printf("%-40s", name.c_str());
            for (int64_t size : sizes) {
                auto& bySize = results[size];
                const auto base = bySize.find("memcpy");
                const auto it = bySize.find(name);
                if (base == bySize.end() || it == bySize.end() || base->second <= 0)
                    std::printf(" %22s", "-");
                else
                    std::printf("   %5.2f (%5.1f GiB/s)", it->second / base->second, it->second / (1u << 30));
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (bool vector : {true, false}) {
        for (const Routine& r : routines) {
            if (!vector && r.fn == plainMemcpy) continue;
            const std::string name = std::string(vector ? "" : "word/") + r.name;
            for (int64_t size : sizes)
                benchmark::RegisterBenchmark(name.c_str(), [&r, vector](benchmark::State& s) { run(s, r, vector); })
                    ->Arg(size);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary();
    return 0;
}
