// Speed of the key schedule and the stream transforms, each measured beside
// memcpy of the same bytes in the same run; the ratios close the report.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/cipherstate.h"
#include "frame/frame.h"

namespace {

// Before the benchmarks run, main fills the two shared buffers and derives a key, because the
// transforms read KeyBuffer. RatioReporter stores the reported times by name, and PrintRatio later
// divides them in pairs, so a cipher benchmark and its memcpy partner must process equally many
// bytes. The size here equals ImageBytes, 2764 sectors of 512 bytes.
const uint32_t StreamBytes = 1415168;

std::vector<uint8_t> Source(StreamBytes), Target(StreamBytes);

void SetBytes(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void MemcpyStream(benchmark::State& state)
{
    for (auto _ : state) {
        memcpy(Target.data(), Source.data(), StreamBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, StreamBytes);
}

void TransformStream(benchmark::State& state, void (*transform)(uint8_t*, uint32_t))
{
    for (auto _ : state) {
        // Restarting keeps the work of the iterations equal: from key index 0 the buffer splits
        // into 43 runs of 32,500 bytes and one of 17,668. Otherwise the next iteration would begin
        // at key index 17,668.
        StartStream();
        transform(Target.data(), StreamBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, StreamBytes);
}

void MemcpyKey(benchmark::State& state)
{
    for (auto _ : state) {
        memcpy(Target.data(), Source.data(), KeyBufferSize);
        benchmark::ClobberMemory();
    }
    SetBytes(state, KeyBufferSize);
}

void DeriveKeyOnce(benchmark::State& state)
{
    for (auto _ : state) {
        memcpy(PasswordBuffer, "~30 characters, all of them! #", 31);
        DeriveKey(PasswordBuffer);
        benchmark::ClobberMemory();
    }
    SetBytes(state, KeyBufferSize);
}

BENCHMARK(MemcpyStream);
BENCHMARK_CAPTURE(TransformStream, Encrypt, EncryptBuffer);
BENCHMARK_CAPTURE(TransformStream, Decrypt, DecryptBuffer);
// The byte-at-a-time transforms of the 16-bit build, for comparison.
BENCHMARK_CAPTURE(TransformStream, EncryptPortable, EncryptBufferPortable);
BENCHMARK_CAPTURE(TransformStream, DecryptPortable, DecryptBufferPortable);
BENCHMARK(MemcpyKey);
BENCHMARK(DeriveKeyOnce);

// Keeps each benchmark's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nanoseconds;
    std::map<std::string, bool> medians;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median stands for the benchmark.
        for (const Run& run : runs) {
            // Repetitions and their median share one run_name, so the median overwrites the last
            // repetition's time and later iteration runs leave it alone.
            if (run.run_type == Run::RT_Iteration && !medians.count(run.run_name.str()))
                nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime();
                medians[run.run_name.str()] = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintRatio(RatioReporter& reporter, const char* name, const char* memcpyName)
{
    // A benchmark excluded by --benchmark_filter has no time; operator[] would insert 0 for it and
    // the ratio would be meaningless.
    if (!reporter.nanoseconds.count(name) || !reporter.nanoseconds.count(memcpyName))
        return;
    // Over equal bytes, bandwidth is the inverse of time: 50,000 ns for memcpy against 200,000 ns
    // gives 0.250 and 200.0 us.
    printf("%-32s %8.3f of memcpy's bandwidth, %10.1f us a call\n", name,
           reporter.nanoseconds[memcpyName] / reporter.nanoseconds[name],
           reporter.nanoseconds[name] / 1000.0);
}

}  // namespace

int main(int argc, char** argv)
{
    for (uint32_t i = 0; i < StreamBytes; ++i)
        Source[i] = (uint8_t)(i * 131 + (i >> 11));
    Target = Source;
    memcpy(PasswordBuffer, "vaultix", 8);
    DeriveKey(PasswordBuffer);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    PrintRatio(reporter, "TransformStream/Encrypt", "MemcpyStream");
    PrintRatio(reporter, "TransformStream/Decrypt", "MemcpyStream");
    PrintRatio(reporter, "TransformStream/EncryptPortable", "MemcpyStream");
    PrintRatio(reporter, "TransformStream/DecryptPortable", "MemcpyStream");
    PrintRatio(reporter, "DeriveKeyOnce", "MemcpyKey");
    benchmark::Shutdown();
    return 0;
}
