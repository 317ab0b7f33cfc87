// Per-range overhead of the reference host.
//
// RunGrid runs the real job on a 1024 x 1024 grid, on every core and on one
// thread, once with ranges of 64 indices and once with one range per worker;
// the difference in time over the difference in ranges is what each extra
// range costs (hand out, bounds patch, the driver's loop). HandOutAndPatch measures the host's
// share of that alone: one GetWorkStealingRange and one PatchViewBounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "host/gridmesh_host.h"
#include "host/mesh_arrays.h"
#include "host/services.h"
#include "host/work_ranges.h"

namespace gridmesh::host {
namespace {

constexpr int32_t kSide = 1024;
constexpr int32_t kSamples = kSide * kSide;
constexpr int64_t kOneRangePerWorker = 0;

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

const JobLibrary& Library() {
    static const JobLibrary library(DefaultLibraryPath());
    return library;
}

GridMesh& Grid() {
    static GridMesh mesh = [] {
        GridMesh grid(kSide, kSide, {1.0f, 40.0f, 1.0f});
        auto heights = grid.heights();
        for (size_t i = 0; i < heights.size(); ++i) {
            heights[i] = static_cast<float>((i * 2654435761u) % 1024) / 1024.0f;
        }
        return grid;
    }();
    return mesh;
}

unsigned ThreadsFor(int64_t arg) { return arg == 0 ? Cores() : static_cast<unsigned>(arg); }

int32_t BatchFor(int64_t arg, unsigned threads) {
    if (arg != kOneRangePerWorker) {
        return static_cast<int32_t>(arg);
    }
    return static_cast<int32_t>((kSamples + threads - 1) / threads);
}

// Args: threads (0: every core), batch (0: one range per worker).
void RunGrid(benchmark::State& state) {
    const unsigned threads = ThreadsFor(state.range(0));
    const RunOptions options{.threads = threads, .batch = BatchFor(state.range(1), threads)};
    RunStats stats;
    for (auto _ : state) {
        stats = Run(Library(), Grid(), options);
    }
    state.counters["threads"] = stats.threads;
    state.counters["batch"] = stats.batch;
    state.counters["ranges"] = static_cast<double>(stats.ranges);
    state.counters["steals"] = static_cast<double>(stats.steals);
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(RunGrid)
    ->ArgNames({"threads", "batch"})
    ->ArgsProduct({{0, 1}, {64, kOneRangePerWorker}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void HandOutAndPatch(benchmark::State& state) {
    GridMeshJob record = Grid().impl().IssueJobRecord();
    RangePatch patch{Grid().impl().BoundsPolicy(), nullptr, 0};
    int64_t ranges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        WorkRanges work(kSamples, 64, 1);
        state.ResumeTiming();
        int32_t begin = 0;
        int32_t end = 0;
        while (GetWorkStealingRange(&work, 0, &begin, &end) != 0) {
            PatchViewBounds(&patch, &record, begin, end - begin);
            ++ranges;
        }
        benchmark::DoNotOptimize(record);
    }
    state.counters["ns_per_range"] = benchmark::Counter(
        static_cast<double>(ranges), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(HandOutAndPatch)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the per-range overhead worked out from the
// two RunGrid rows.
class OverheadReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const auto ranges = run.counters.find("ranges");
            if (ranges != run.counters.end()) {
                const double seconds =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                grid_[run.benchmark_name()] = {seconds, ranges->second.value};
            }
        }
    }

    // One line per thread setting: the extra time of batch 64 over one range
    // per worker, divided by the extra ranges.
    void PrintOverhead() const {
        std::printf("\nper-range overhead, %d x %d grid (batch 64 against one range per worker):\n",
                    kSide, kSide);
        for (const char* threads : {"0", "1"}) {
            const std::string prefix = std::string("RunGrid/threads:") + threads + "/batch:";
            const auto many = grid_.find(prefix + "64/real_time");
            const auto few = grid_.find(prefix + "0/real_time");
            if (many == grid_.end() || few == grid_.end() ||
                many->second.ranges <= few->second.ranges) {
                continue;
            }
            const double extraRanges = many->second.ranges - few->second.ranges;
            const double extraSeconds = many->second.seconds - few->second.seconds;
            std::printf(
                "  %u thread(s): %.0f ranges in %.3f ms, %.0f in %.3f ms => %.1f ns wall time per "
                "extra range (%.2f%%)\n",
                ThreadsFor(threads[0] - '0'), many->second.ranges, many->second.seconds * 1e3,
                few->second.ranges, few->second.seconds * 1e3, extraSeconds / extraRanges * 1e9,
                100.0 * extraSeconds / few->second.seconds);
        }
        std::printf(
            "  On several threads, one range per worker cannot rebalance when a core is busy\n"
            "  elsewhere, so the difference can come out negative on a loaded machine.\n");
    }

private:
    struct Timing {
        double seconds;
        double ranges;
    };
    std::map<std::string, Timing> grid_;
};

}  // namespace
}  // namespace gridmesh::host

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    gridmesh::host::OverheadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintOverhead();
    benchmark::Shutdown();
    return 0;
}
