// What it costs to hand every command line to the writer's thread rather
// than write it on the caller's: the caller's share, and the time until the
// line can be read from the pipe, beside a plain write(2) on the caller's
// thread. A line comes from a click, so microseconds are what matters.
//
// Build and run from the repository root:
//   cmake --build build --target bench_output && build/bench_output
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "output.hpp"

namespace {

const std::string kLine =
    "{\"cmd\":\"scan_now\",\"args\":{\"entity\":"
    "\"urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.loans_raw,PROD)\"}}\n";

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        read_end = p[0];
        write_end = p[1];
    }
    ~Pipe() {
        ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

/// A reader that takes everything at once, as a producer that keeps up.
struct Drain {
    Pipe pipe;
    std::thread reader{[this] {
        char buf[65536];
        while (::read(pipe.read_end, buf, sizeof buf) > 0) {
        }
    }};
    ~Drain() {
        ::close(pipe.write_end);
        pipe.write_end = -1;
        reader.join();
    }
};

/// The caller's share of a hand-off; the queue is let run empty now and then,
/// outside the timing, so that no line is dropped.
void BM_HandOff(benchmark::State& state) {
    Drain drain;
    morvo::LineWriter writer(drain.pipe.write_end, 1024 * 1024, nullptr);
    int n = 0;
    for (auto _ : state) {
        writer.write(kLine);
        if (++n % 4096 == 0) {
            state.PauseTiming();
            writer.wait_idle();
            state.ResumeTiming();
        }
    }
    writer.wait_idle();
}
BENCHMARK(BM_HandOff);

/// A plain write(2) on the caller's thread, for comparison.
void BM_Write(benchmark::State& state) {
    Drain drain;
    for (auto _ : state) benchmark::DoNotOptimize(::write(drain.pipe.write_end, kLine.data(), kLine.size()));
}
BENCHMARK(BM_Write);

/// From handing the line over to reading it at the other end of the pipe.
void BM_HandOffUntilRead(benchmark::State& state) {
    Pipe pipe;
    morvo::LineWriter writer(pipe.write_end, 1024 * 1024, nullptr);
    char buf[4096];
    for (auto _ : state) {
        writer.write(kLine);
        benchmark::DoNotOptimize(::read(pipe.read_end, buf, sizeof buf));
    }
}
BENCHMARK(BM_HandOffUntilRead);

/// The same with the caller writing the line itself.
void BM_WriteUntilRead(benchmark::State& state) {
    Pipe pipe;
    char buf[4096];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(pipe.write_end, kLine.data(), kLine.size()));
        benchmark::DoNotOptimize(::read(pipe.read_end, buf, sizeof buf));
    }
}
BENCHMARK(BM_WriteUntilRead);

}  // namespace

int main(int argc, char** argv) {
    const auto begun = std::chrono::steady_clock::now();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    std::printf("bench_output: took %lld s\n", static_cast<long long>(took.count()));
    return 0;
}
