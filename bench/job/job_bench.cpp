// How fast the job runs, side by side in one process, with the ratios the
// figures are judged by printed at the end.
//
//   Kernel/<set>/<side>/<stream>  the static core's entry point, one
//                         thread, one range, with the row kernel forced to
//                         <set> and its outputs streamed (1) or not (0)
//   Library/<side>        libgridmesh.so through the reference host, one
//                         thread, one range (the kernel initialisation chose)
//   Naive/<side>          the per-index step with no checks at all, the same
//                         operations in the same order, baseline x86-64
//   MemoryFloor/<side>    writing the 56 output bytes and reading the 5
//                         input bytes of every sample, nothing else, with
//                         ordinary stores (memset)
//   StreamingFloor/<side> the same with non-temporal stores for every whole
//                         64-byte line of the outputs; the faster of the two
//                         floors is "the memory floor" of the ratios
//   ShiftedOutputs        the static core as initialisation chose it, at
//                         4096 x 4095, every output 16 bytes past a line
//   Threads/<n>, Batch/<b>  the library through the host at 4096 x 4096
//   StreamingFloorThreads/<n>  the streaming floor at 4096 x 4096 shared
//                         between n threads
//   MeshStage, FirstTouch   the command's mesh stage on fresh arrays (page
//                         faults included) against one write over four fresh
//                         arrays of the outputs' size
//
// Every figure is the fastest of the repetitions (CPU time on one thread,
// wall time on several); a busy machine makes the ratios noisy, so run with
// --benchmark_repetitions=5 or more.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "boundary/exports.h"
#include "boundary/host_services.h"
#include "host/gridmesh_host.h"
#include "host/mesh_arrays.h"
#include "host/zeroed_array.h"
#include "mesh/instruction_sets.h"
#include "mesh/normal_arithmetic.h"
#include "mesh/row_kernel_choice.h"

namespace gridmesh::bench {
namespace {

using host::Float3;
using host::GridMesh;

constexpr Float3 kScale{1.0f, 40.0f, 1.0f};

const host::JobLibrary& LoadedLibrary() {
    static const host::JobLibrary library(host::DefaultLibraryPath());
    return library;
}

void FillHeights(GridMesh& mesh) {
    auto heights = mesh.heights();
    for (size_t i = 0; i < heights.size(); ++i) {
        heights[i] = static_cast<float>((i * 2654435761u) % 1024) / 1024.0f;
    }
}

// One filled, already written grid per side, so only MeshStage and
// FirstTouch pay for fresh pages.
GridMesh& WarmGrid(int32_t side) {
    static std::map<int32_t, std::unique_ptr<GridMesh>> grids;
    auto& grid = grids[side];
    if (!grid) {
        grid = std::make_unique<GridMesh>(side, side, kScale);
        FillHeights(*grid);
        host::Run(LoadedLibrary(), *grid, {.threads = 1, .batch = 0});
    }
    return *grid;
}

}  // namespace

// ---- the static core's entry point with a forced kernel -------------------

namespace {

struct OneRange {
    int32_t end;
    bool given;
};

uint8_t GiveOneRange(void* ranges, int32_t, int32_t* begin, int32_t* end) {
    auto* range = static_cast<OneRange*>(ranges);
    if (range->given) {
        return 0;
    }
    range->given = true;
    *begin = 0;
    *end = range->end;
    return 1;
}
void IgnorePatch(void*, GridMeshJob*, int32_t, int32_t) {}
void FailCheck(void*) { std::abort(); }
void FailAbort(const char*, const char* message) {
    std::fprintf(stderr, "job failed: %s\n", message);
    std::abort();
}

// The static core's host: hands out one range, expects no check or report.
void UseOneRangeHost() {
    gHostFunctions = {&FailCheck, &FailCheck, &GiveOneRange, &IgnorePatch, &FailAbort};
}

void ExecuteOneRangeEachIteration(benchmark::State& state, GridMeshJob& record, int32_t samples) {
    for (auto _ : state) {
        OneRange range{samples, false};
        GridMeshExecute(&record, nullptr, nullptr, &range, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * samples);
}

void Kernel(benchmark::State& state) {
    const auto set = static_cast<InstructionSet>(state.range(0));
    const auto side = static_cast<int32_t>(state.range(1));
    const bool stream = state.range(2) != 0;
    if (set > DetectInstructionSet()) {
        state.SkipWithError("not supported by this CPU");
        return;
    }
    UseOneRangeHost();
    UseInstructionSet(set);
    StreamOutputsAbove(stream ? 0 : UINT64_MAX);
    GridMeshJob record = WarmGrid(side).impl().IssueJobRecord();
    ExecuteOneRangeEachIteration(state, record, side * side);
}

// The static core with the kernel and streaming initialisation chose, every
// output array starting 16 bytes past a 64-byte line (where a host's malloc
// puts it), so no row or chunk of any stream begins on a line. The grid
// runs one row short, which leaves room for the shift inside the arrays.
void ShiftedOutputs(benchmark::State& state) {
    constexpr int32_t kSide = 4096;
    constexpr size_t kShift = 16;
    GridMeshInitializeExternals([](const char*) -> void* { return nullptr; });
    UseOneRangeHost();
    GridMeshJob record = WarmGrid(kSide).impl().IssueJobRecord();
    record.depth = kSide - 1;
    for (ArrayView* view : {&record.vertices, &record.uvs, &record.normals, &record.triangles}) {
        view->data = static_cast<uint8_t*>(view->data) + kShift;
    }
    ExecuteOneRangeEachIteration(state, record, kSide * (kSide - 1));
}

// ---- the shipped library through the host ----------------------------------

void Library(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    GridMesh& grid = WarmGrid(side);
    for (auto _ : state) {
        host::Run(LoadedLibrary(), grid, {.threads = 1, .batch = side * side});
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

void Threads(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    constexpr int32_t kSide = 4096;
    GridMesh& grid = WarmGrid(kSide);
    const int32_t share =
        (kSide * kSide + static_cast<int32_t>(threads) - 1) / static_cast<int32_t>(threads);
    for (auto _ : state) {
        host::Run(LoadedLibrary(), grid, {.threads = threads, .batch = share});
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void Batch(benchmark::State& state) {
    const auto batch = static_cast<int32_t>(state.range(0));
    constexpr int32_t kSide = 4096;
    GridMesh& grid = WarmGrid(kSide);
    for (auto _ : state) {
        host::Run(LoadedLibrary(), grid, {.threads = 1, .batch = batch});
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// ---- baselines --------------------------------------------------------------

// The per-index step without a single check: the same reads, the same
// rounded operations in the same order.
void NaiveMesh(const float* heights, const uint8_t* flags, int32_t width, int32_t depth,
               Float3 scale, Float3* vertices, host::Float2* uvs, Float3* normals,
               int32_t* triangles) {
    const int32_t count = width * depth;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = i % width;
        const int32_t z = i / width;
        const float fx = static_cast<float>(x);
        const float fz = static_cast<float>(z);
        vertices[i] = {scale.x * fx, scale.y * heights[i], scale.z * fz};
        uvs[i] = {fx / static_cast<float>(width - 1), fz / static_cast<float>(depth - 1)};

        const int32_t cols[3] = {std::max(x - 1, 0), x, std::min(x + 1, width - 1)};
        const int32_t rows[3] = {std::max(z - 1, 0), z, std::min(z + 1, depth - 1)};
        auto p = [&](int32_t dc, int32_t dr) {
            return scale.y * heights[rows[dr + 1] * width + cols[dc + 1]];
        };
        const ScaledNeighbours<float> n{p(-1, -1), p(-1, 0), p(-1, 1), p(1, -1), p(1, 0), p(1, 1),
                                        p(-1, -1), p(0, -1), p(1, -1), p(-1, 1), p(0, 1), p(1, 1)};
        float nx, nz, q;
        UnnormalisedNormal(n, scale.x, scale.z, nx, nz, q);
        Float3& normal = normals[i];
        NormaliseByLength(nx, nz, __builtin_sqrtf(q), normal.x, normal.y, normal.z);

        if (x < width - 1 && z < depth - 1) {
            const int32_t c = x + z * (width - 1);
            const bool on = (flags[c] & 1) != 0;
            const int32_t v = i;
            const int32_t entries[6] = {v, v + width + 1, v + 1, v, v + width, v + width + 1};
            for (int32_t k = 0; k < 6; ++k) {
                triangles[6 * c + k] = on ? entries[k] : 0;
            }
        }
    }
}

void Naive(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    GridMesh& grid = WarmGrid(side);
    auto& a = grid.impl();
    for (auto _ : state) {
        NaiveMesh(a.heights.data(), a.quadFlags.data(), side, side, kScale, a.vertices.data(),
                  a.uvs.data(), a.normals.data(), a.triangles.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

// Every input byte read once: the heights and the flags.
template <typename Arrays>
void ReadInputs(const Arrays& a, unsigned part = 0, unsigned parts = 1) {
    const std::span<const float> heights(a.heights);
    const std::span<const uint8_t> flags(a.quadFlags);
    float sum = 0.0f;
    for (float h : heights.subspan(heights.size() * part / parts, heights.size() / parts)) {
        sum += h;
    }
    uint32_t on = 0;
    for (uint8_t f : flags.subspan(flags.size() * part / parts, flags.size() / parts)) {
        on += f;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(on);
}

void MemoryFloor(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    GridMesh& grid = WarmGrid(side);
    auto& a = grid.impl();
    for (auto _ : state) {
        std::memset(a.vertices.data(), 1, a.vertices.size() * sizeof(Float3));
        std::memset(a.uvs.data(), 1, a.uvs.size() * sizeof(host::Float2));
        std::memset(a.normals.data(), 1, a.normals.size() * sizeof(Float3));
        std::memset(a.triangles.data(), 1, a.triangles.size() * sizeof(int32_t));
        ReadInputs(a);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

namespace {

// Whole 64-byte lines written past the cache (the stores' data never needs
// the line read first).
__attribute__((target("avx512f"))) void StreamLinesAvx512f(char* lines, size_t count) {
    const __m512i ones = _mm512_set1_epi8(1);
    for (size_t k = 0; k < count; ++k) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(lines + 64 * k), ones);
    }
}

void StreamLinesSse2(char* lines, size_t count) {
    const __m128i ones = _mm_set1_epi8(1);
    for (size_t k = 0; k < count; ++k) {
        auto* line = reinterpret_cast<__m128i*>(lines + 64 * k);
        for (int part = 0; part < 4; ++part) {
            _mm_stream_si128(line + part, ones);
        }
    }
}

// Ordinary stores up to the first line boundary and after the last, streamed
// lines in between.
void StreamFill(void* data, size_t bytes, bool avx512) {
    char* begin = static_cast<char*>(data);
    char* end = begin + bytes;
    const auto address = reinterpret_cast<uintptr_t>(begin);
    char* body = std::min(begin + ((64 - address % 64) % 64), end);
    const size_t lines = static_cast<size_t>(end - body) / 64;
    char* bodyEnd = body + 64 * lines;
    std::memset(begin, 1, static_cast<size_t>(body - begin));
    if (avx512) {
        StreamLinesAvx512f(body, lines);
    } else {
        StreamLinesSse2(body, lines);
    }
    std::memset(bodyEnd, 1, static_cast<size_t>(end - bodyEnd));
}

}  // namespace

// Part `part` of `parts` of one array, streamed.
template <typename Array>
void StreamPart(Array& array, unsigned part, unsigned parts, bool avx512) {
    const size_t begin = array.size() * part / parts;
    const size_t end = array.size() * (part + 1) / parts;
    StreamFill(array.data() + begin, (end - begin) * sizeof(*array.data()), avx512);
}

// Part `part` of `parts` of the streaming floor's work: that share of every
// output streamed, then that share of the inputs read.
template <typename Arrays>
void StreamingFloorPart(Arrays& a, unsigned part, unsigned parts, bool avx512) {
    StreamPart(a.vertices, part, parts, avx512);
    StreamPart(a.uvs, part, parts, avx512);
    StreamPart(a.normals, part, parts, avx512);
    StreamPart(a.triangles, part, parts, avx512);
    _mm_sfence();
    ReadInputs(a, part, parts);
}

void StreamingFloor(benchmark::State& state) {
    const auto side = static_cast<int32_t>(state.range(0));
    const bool avx512 = DetectInstructionSet() == InstructionSet::kAvx512f;
    GridMesh& grid = WarmGrid(side);
    auto& a = grid.impl();
    for (auto _ : state) {
        StreamingFloorPart(a, 0, 1, avx512);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

// The streaming floor at 4096 x 4096 split between two threads: what two
// workers of a job could reach at best.
void StreamingFloorThreads(benchmark::State& state) {
    constexpr int32_t kSide = 4096;
    const auto threads = static_cast<unsigned>(state.range(0));
    const bool avx512 = DetectInstructionSet() == InstructionSet::kAvx512f;
    auto& a = WarmGrid(kSide).impl();
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (unsigned part = 1; part < threads; ++part) {
            workers.emplace_back(
                [&a, part, threads, avx512] { StreamingFloorPart(a, part, threads, avx512); });
        }
        StreamingFloorPart(a, 0, threads, avx512);
        for (std::thread& worker : workers) {
            worker.join();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// ---- the command's mesh stage against first touch ---------------------------

void MeshStage(benchmark::State& state) {
    constexpr int32_t kSide = 4096;
    const auto threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = std::make_unique<GridMesh>(kSide, kSide, kScale);
        FillHeights(*grid);
        state.ResumeTiming();
        host::Run(LoadedLibrary(), *grid, {.threads = threads, .batch = 0});
        state.PauseTiming();
        grid.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void FirstTouch(benchmark::State& state) {
    constexpr size_t kSamples = size_t{4096} * 4096;
    constexpr size_t kCells = size_t{4095} * 4095;
    for (auto _ : state) {
        state.PauseTiming();
        auto vertices = std::make_unique<host::ZeroedArray<Float3>>(kSamples);
        auto uvs = std::make_unique<host::ZeroedArray<host::Float2>>(kSamples);
        auto normals = std::make_unique<host::ZeroedArray<Float3>>(kSamples);
        auto triangles = std::make_unique<host::ZeroedArray<int32_t>>(6 * kCells);
        state.ResumeTiming();
        std::memset(vertices->data(), 1, kSamples * sizeof(Float3));
        std::memset(uvs->data(), 1, kSamples * sizeof(host::Float2));
        std::memset(normals->data(), 1, kSamples * sizeof(Float3));
        std::memset(triangles->data(), 1, 6 * kCells * sizeof(int32_t));
        benchmark::ClobberMemory();
        state.PauseTiming();
        vertices.reset();
        uvs.reset();
        normals.reset();
        triangles.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

constexpr int64_t kSides[] = {256, 1024, 4096};

void RegisterAll() {
    for (int64_t side : kSides) {
        for (int64_t set = 0; set <= 3; ++set) {
            for (int64_t stream = 0; stream <= 1; ++stream) {
                benchmark::RegisterBenchmark("Kernel", Kernel)->Args({set, side, stream});
            }
        }
        benchmark::RegisterBenchmark("Library", Library)->Arg(side);
        benchmark::RegisterBenchmark("Naive", Naive)->Arg(side);
        benchmark::RegisterBenchmark("MemoryFloor", MemoryFloor)->Arg(side);
        benchmark::RegisterBenchmark("StreamingFloor", StreamingFloor)->Arg(side);
    }
    benchmark::RegisterBenchmark("ShiftedOutputs", ShiftedOutputs);
    benchmark::RegisterBenchmark("Threads", Threads)->Arg(1)->Arg(2)->UseRealTime();
    benchmark::RegisterBenchmark("StreamingFloorThreads", StreamingFloorThreads)
        ->Arg(1)
        ->Arg(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Batch", Batch)->Arg(1024)->Arg(4096 * 4096);
    benchmark::RegisterBenchmark("MeshStage", MeshStage)
        ->Arg(1)
        ->Arg(2)
        ->UseRealTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark("FirstTouch", FirstTouch)->UseRealTime()->Iterations(3);
}

// Keeps the fastest time per sample of each benchmark over its repetitions
// and prints the ratios once every benchmark has run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            // CPU time for one thread (less disturbed by other processes),
            // wall time where the benchmark asks for it (several threads).
            const bool wall = run.run_name.time_type == "real_time";
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            const double seconds = (wall ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto [it, fresh] = best_.try_emplace(name, seconds);
            if (!fresh) {
                it->second = std::min(it->second, seconds);
            }
        }
    }

    void PrintRatios() const {
        if (best_.empty()) {
            std::printf(
                "\nno ratios: they compare single repetitions, so run without "
                "--benchmark_report_aggregates_only\n");
            return;
        }
        std::printf("\nratios (fastest repetition of each; higher is better):\n");
        const char* sets[] = {"scalar", "sse2", "avx2", "avx512"};
        for (int64_t side : kSides) {
            const std::string s = std::to_string(side);
            const double naive = Get("Naive/" + s);
            const double ordinaryFloor = Get("MemoryFloor/" + s);
            const double streamingFloor = Get("StreamingFloor/" + s);
            if (naive == 0 || ordinaryFloor == 0) {
                continue;  // filtered out
            }
            const bool streamed = streamingFloor > 0 && streamingFloor < ordinaryFloor;
            const double floor = streamed ? streamingFloor : ordinaryFloor;
            std::printf(
                "  %4s^2 memory floor %.2f ns/sample with %s stores (ordinary %.2f, streaming "
                "%.2f)\n",
                s.c_str(), floor * 1e9 / (side * side), streamed ? "streaming" : "ordinary",
                ordinaryFloor * 1e9 / (side * side), streamingFloor * 1e9 / (side * side));
            std::printf("  %4s^2 no job beats the floor: at best %.2fx the naive loop\n", s.c_str(),
                        naive / floor);
            for (int set = 0; set <= 3; ++set) {
                for (int stream = 0; stream <= 1; ++stream) {
                    const double t = Get("Kernel/" + std::to_string(set) + "/" + s + "/" +
                                         std::to_string(stream));
                    if (t > 0) {
                        std::printf(
                            "  %4s^2 kernel %-7s %-9s %5.2fx the naive loop, %5.1f%% of the "
                            "memory floor (%.2f ns/sample)\n",
                            s.c_str(), sets[set], stream != 0 ? "streamed" : "ordinary", naive / t,
                            100.0 * floor / t, t * 1e9 / (side * side));
                    }
                }
            }
            const double library = Get("Library/" + s);
            if (library == 0) {
                continue;
            }
            std::printf(
                "  %4s^2 libgridmesh.so  %5.2fx the naive loop, %5.1f%% of the memory floor (%.2f "
                "ns/sample; naive %.2f, floor %.2f)\n",
                s.c_str(), naive / library, 100.0 * floor / library, library * 1e9 / (side * side),
                naive * 1e9 / (side * side), floor * 1e9 / (side * side));
        }
        PrintHostRatios();
    }

private:
    void PrintHostRatios() const {
        constexpr double kSamples = 4096.0 * 4096.0;
        if (Get("ShiftedOutputs") > 0 && Get("StreamingFloor/4096") > 0) {
            const double shifted = Get("ShiftedOutputs") / (4096.0 * 4095.0);
            const double floor =
                std::min(Get("StreamingFloor/4096"), Get("MemoryFloor/4096")) / kSamples;
            std::printf(
                "  4096^2 outputs 16 bytes past a line: %5.1f%% of the memory floor (%.2f "
                "ns/sample)\n",
                100.0 * floor / shifted, shifted * 1e9);
        }
        if (Get("Threads/1") > 0 && Get("Threads/2") > 0) {
            std::printf(
                "  4096^2 two threads: %.2fx one thread (the streaming floor on two threads: "
                "%.2fx one; the library on two at %.1f%% of it)\n",
                Get("Threads/1") / Get("Threads/2"),
                Get("StreamingFloorThreads/1") / Get("StreamingFloorThreads/2"),
                100.0 * Get("StreamingFloorThreads/2") / Get("Threads/2"));
        }
        if (Get("Batch/1024") > 0 && Get("Batch/16777216") > 0) {
            std::printf("  4096^2 host batch 1024: %.3fx the single range's time\n",
                        Get("Batch/1024") / Get("Batch/16777216"));
        }
        for (const char* threads : {"1", "2"}) {
            if (Get(std::string("MeshStage/") + threads) == 0 || Get("FirstTouch") == 0) {
                continue;
            }
            std::printf(
                "  4096^2 mesh stage on fresh arrays, %s thread(s): %.2fx one write over four "
                "fresh arrays\n",
                threads, Get(std::string("MeshStage/") + threads) / Get("FirstTouch"));
        }
    }

    double Get(const std::string& name) const {
        const auto it = best_.find(name);
        return it == best_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> best_;
};

}  // namespace
}  // namespace gridmesh::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gridmesh::bench::RegisterAll();
    gridmesh::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
