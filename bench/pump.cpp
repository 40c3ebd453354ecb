// Throughput of the event pump beside the JSON reader's own parse of the same
// bytes. The ratio is what matters: line handling should cost little beside
// the parse, so after Google Benchmark's table it prints, for each input, the
// pump's CPU time over the bare parse's, and last how long it took.
//
// Build and run from the repository root:
//   g++ -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Werror -Isrc src/pump.cpp bench/pump.cpp
//       -lbenchmark -pthread -o /tmp/bench_pump && /tmp/bench_pump
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iomanip>
#include <utility>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pump.hpp"

namespace {

/// One event shaped like the fixture's barking line, padded to `size` bytes.
std::string event_line(std::size_t size, int n) {
    std::string s =
        "{\"v\": 1, \"state\": \"barking\", \"severity\": \"HIGH\", "
        "\"entity\": \"urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.loans_raw,PROD)\", "
        "\"trust\": " + std::to_string(n % 101) + ", \"band\": \"at-risk\", "
        "\"path\": [{\"urn\": \"urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.loans_raw,PROD)\", "
        "\"column\": \"income\"}, {\"urn\": \"urn:li:mlFeature:(customer_features,income_avg_90d)\", "
        "\"column\": null}], \"title\": \"loans_raw is 14h stale \\u2014 ";
    const std::string tail = "\"}";
    if (s.size() + tail.size() < size) s.append(size - s.size() - tail.size(), 'x');
    return s + tail;
}

std::string big_line(std::size_t size) {
    // Many small members rather than one long string, so the reader does real work.
    std::string s = "{\"rows\": [";
    for (int i = 0; s.size() + 64 < size; ++i) {
        s += "{\"id\": " + std::to_string(i) + ", \"ok\": true, \"v\": 0.25},";
    }
    s.back() = ']';
    return s + "}";
}

struct Input {
    std::string bytes;
    std::vector<std::string_view> lines;  // without their LF, for the reader alone
    int fd = -1;
};

Input make_input(std::vector<std::string> lines) {
    Input in;
    for (const std::string& l : lines) in.bytes += l + "\n";
    std::size_t at = 0;
    for (const std::string& l : lines) {
        in.lines.emplace_back(in.bytes.data() + at, l.size());
        at += l.size() + 1;
    }
    in.fd = memfd_create("bench_pump", 0);
    if (in.fd < 0 || write(in.fd, in.bytes.data(), in.bytes.size()) != static_cast<ssize_t>(in.bytes.size())) {
        std::perror("bench_pump: memfd");
        std::exit(1);
    }
    return in;
}

const Input& event_lines() {
    static const Input in = [] {
        std::vector<std::string> lines;
        for (int i = 0; i < 100000; ++i) lines.push_back(event_line(1024, i));
        return make_input(std::move(lines));
    }();
    return in;
}

const Input& megabyte_line() {
    static const Input in = make_input({big_line(1024 * 1024)});
    return in;
}

const Input& hundred_megabyte_line() {
    static const Input in = make_input({big_line(100 * 1024 * 1024)});
    return in;
}

void run_pump(benchmark::State& state, const Input& in) {
    std::size_t forwarded = 0;
    for (auto _ : state) {
        lseek(in.fd, 0, SEEK_SET);
        morvo::pump_lines(in.fd, [&forwarded](std::string_view) {
            ++forwarded;
            return true;
        });
    }
    if (forwarded != in.lines.size() * state.iterations()) state.SkipWithError("a line was not forwarded");
    state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes.size() * state.iterations()));
}

void run_reader(benchmark::State& state, const Input& in) {
    for (auto _ : state) {
        for (std::string_view line : in.lines) {
            benchmark::DoNotOptimize(nlohmann::json::accept(line));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes.size() * state.iterations()));
}

void BM_PumpEventLines(benchmark::State& s) { run_pump(s, event_lines()); }
void BM_ReaderEventLines(benchmark::State& s) { run_reader(s, event_lines()); }
void BM_PumpMegabyteLine(benchmark::State& s) { run_pump(s, megabyte_line()); }
void BM_ReaderMegabyteLine(benchmark::State& s) { run_reader(s, megabyte_line()); }
void BM_PumpHundredMegabyteLine(benchmark::State& s) { run_pump(s, hundred_megabyte_line()); }
void BM_ReaderHundredMegabyteLine(benchmark::State& s) { run_reader(s, hundred_megabyte_line()); }

/// Google Benchmark's console table, then each pump figure against the bare
/// parse of the same input (the benchmark of the same name with "Reader" for
/// "Pump").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                cpu_.emplace_back(run.benchmark_name(), run.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        bool header = false;
        for (const auto& [name, pump] : cpu_) {
            const std::string::size_type at = name.find("Pump");
            if (at == std::string::npos) continue;
            std::string reader = name;
            reader.replace(at, 4, "Reader");
            const auto found = std::find_if(cpu_.begin(), cpu_.end(), [&](const auto& r) { return r.first == reader; });
            if (found == cpu_.end() || found->second <= 0) continue;
            if (!header) {
                out << "\npump / bare parse, CPU time (1.00: line handling costs nothing beside the parse)\n";
                header = true;
            }
            out << "  " << std::left << std::setw(36) << name.substr(at + 4) << std::fixed << std::setprecision(2)
                << pump / found->second << '\n';
        }
    }

private:
    std::vector<std::pair<std::string, double>> cpu_;  // CPU time by benchmark, in the order run
};

}  // namespace

BENCHMARK(BM_PumpEventLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderEventLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpMegabyteLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderMegabyteLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PumpHundredMegabyteLine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReaderHundredMegabyteLine)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    const auto begun = std::chrono::steady_clock::now();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? RatioReporter::OO_Color : RatioReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    std::printf("bench_pump: took %lld s\n", static_cast<long long>(took.count()));
    return 0;
}
