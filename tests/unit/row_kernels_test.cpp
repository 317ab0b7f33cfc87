// Every row kernel, with ordinary and with streaming stores, against the
// per-access step, bit for bit: the same output bytes (a NaN matches any
// NaN), the same host check calls with the same handle copies, the same
// report, and the same elements left written when a run fails part way.

#include <gtest/gtest.h>
#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "boundary/exports.h"
#include "instruction_sets.h"
#include "mesh/instruction_sets.h"
#include "mesh/row_kernel_choice.h"
#include "mesh/streamed_rows.h"
#include "test_grid.h"
#include "test_host.h"

namespace gridmesh::test {
namespace {

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

// One grid, built the same way for each run that is compared.
struct Scenario {
    std::string name;
    int32_t width;
    int32_t depth;
    float3 scale;
    std::vector<float> heights;
    std::vector<uint8_t> flags;
    Ranges ranges;
    std::function<void(TestGrid&)> adjust;  // bounds, versions
    bool refuseChecks = false;
    std::function<void(TestGrid&)> onCheck;  // runs at each host check that returns
    std::optional<size_t> outputOffset;      // bytes past a 64-byte boundary
};

// The grid's output arrays moved to bases `offset` bytes past a 64-byte
// boundary, with guard bytes either side; copied back into the grid's
// vectors after the run, when the guards are checked.
class ShiftedOutputs {
public:
    static constexpr size_t kGuard = 128;

    ShiftedOutputs(TestGrid& grid, size_t offset) : grid_(grid) {
        Move(grid.job.vertices, grid.vertices, offset);
        Move(grid.job.uvs, grid.uvs, offset);
        Move(grid.job.normals, grid.normals, offset);
        Move(grid.job.triangles, grid.triangles, offset);
    }

    void CopyBack() {
        CopyBack(grid_.vertices, 0);
        CopyBack(grid_.uvs, 1);
        CopyBack(grid_.normals, 2);
        CopyBack(grid_.triangles, 3);
    }

private:
    struct Storage {
        std::vector<uint8_t> bytes;
        size_t begin;  // the array's first byte
        size_t size;
    };

    template <typename T>
    void Move(ArrayView& view, std::vector<T>& elements, size_t offset) {
        const size_t size = elements.size() * sizeof(T);
        Storage& storage = storage_[count_++];
        storage.bytes.assign(size + offset + 3 * kGuard, kUntouched);
        const auto address = reinterpret_cast<uintptr_t>(storage.bytes.data());
        storage.begin = (64 - address % 64) % 64 + kGuard + offset;
        storage.size = size;
        if (size > 0) {
            std::memcpy(&storage.bytes[storage.begin], elements.data(), size);
        }
        view.data = &storage.bytes[storage.begin];
    }

    template <typename T>
    void CopyBack(std::vector<T>& elements, size_t index) {
        const Storage& storage = storage_[index];
        if (storage.size > 0) {
            std::memcpy(elements.data(), &storage.bytes[storage.begin], storage.size);
        }
        for (size_t k = 0; k < storage.bytes.size(); ++k) {
            if ((k < storage.begin || k >= storage.begin + storage.size) &&
                storage.bytes[k] != kUntouched) {
                ADD_FAILURE() << "output " << index << ": guard byte "
                              << static_cast<int64_t>(k) - static_cast<int64_t>(storage.begin)
                              << " written";
                return;
            }
        }
    }

    TestGrid& grid_;
    Storage storage_[4];
    size_t count_ = 0;
};

std::unique_ptr<TestGrid> Build(const Scenario& s) {
    auto grid = std::make_unique<TestGrid>(s.width, s.depth, s.scale);
    std::copy(s.heights.begin(), s.heights.end(), grid->heights.begin());
    std::copy(s.flags.begin(), s.flags.end(), grid->flags.begin());
    if (s.adjust) {
        s.adjust(*grid);
    }
    return grid;
}

// What a run left with the host.
struct Outcome {
    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::vector<std::string> handles;  // each copy's version and tag, and its word's owner
};

// Runs the scenario's ranges with one kernel, or index by index through the
// per-access step when `kernel` is empty; stops at the first report or
// refusal.
Outcome Run(TestHost& host, const Scenario& s, TestGrid& grid, std::optional<KernelChoice> kernel) {
    std::optional<ShiftedOutputs> shifted;
    if (s.outputOffset) {
        shifted.emplace(grid, *s.outputOffset);
    }
    host.onCheck = [&s, &grid](const CheckCall&) {
        if (s.refuseChecks) {
            throw HostCheckRefused{};
        }
        if (s.onCheck) {
            s.onCheck(grid);
        }
    };
    try {
        for (auto [begin, end] : s.ranges) {
            if (kernel) {
                grid.RunWith(kernel->set, begin, end, kernel->stream);
            } else {
                grid.Run(begin, end);
            }
        }
    } catch (const HostAbort&) {
    } catch (const HostCheckRefused&) {
    }
    if (shifted) {
        shifted->CopyBack();
    }
    Outcome outcome{host.events, {}, {}};
    for (const HostAbort& abort : host.aborts) {
        outcome.messages.push_back(abort.type + ": " + abort.message);
    }
    for (const CheckCall& call : host.checks) {
        const SafetyHandle handle = call.Handle();
        outcome.handles.push_back(
            std::string(call.write ? "write " : "read ") +
            (handle.versionCell == &grid.liveVersion ? "grid word " : "other word ") +
            std::to_string(handle.version) + " " + std::to_string(handle.tag));
    }
    host.events.clear();
    host.aborts.clear();
    host.checks.clear();
    host.onCheck = nullptr;
    return outcome;
}

bool SameFloatBits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

template <typename T>
void ExpectSameFloats(const std::vector<T>& got, const std::vector<T>& want, const char* array) {
    ASSERT_EQ(got.size(), want.size());
    const size_t count = got.size() * sizeof(T) / sizeof(float);
    const auto* g = reinterpret_cast<const float*>(got.data());
    const auto* w = reinterpret_cast<const float*>(want.data());
    for (size_t k = 0; k < count; ++k) {
        if (!SameFloatBits(g[k], w[k])) {
            ADD_FAILURE() << array << " float " << k << " (element "
                          << k * sizeof(float) / sizeof(T) << "): got bits 0x" << std::hex
                          << std::bit_cast<uint32_t>(g[k]) << ", want 0x"
                          << std::bit_cast<uint32_t>(w[k]);
            return;
        }
    }
}

// The kernel's run against the per-access step's on a fresh grid each.
void ExpectSameAsPerAccess(TestHost& host, const Scenario& s, KernelChoice kernel) {
    SCOPED_TRACE(s.name);
    auto want = Build(s);
    const Outcome wanted = Run(host, s, *want, std::nullopt);
    auto got = Build(s);
    const Outcome outcome = Run(host, s, *got, kernel);

    EXPECT_EQ(outcome.events, wanted.events);
    EXPECT_EQ(outcome.messages, wanted.messages);
    EXPECT_EQ(outcome.handles, wanted.handles);
    ExpectSameFloats(got->vertices, want->vertices, "vertices");
    ExpectSameFloats(got->uvs, want->uvs, "uvs");
    ExpectSameFloats(got->normals, want->normals, "normals");
    EXPECT_EQ(got->triangles, want->triangles);
}

// ---- scenarios ------------------------------------------------------------

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kSubnormal = std::numeric_limits<float>::denorm_min() * 3.0f;

std::vector<float> RandomHeights(std::mt19937& rng, int32_t count, bool special) {
    std::uniform_real_distribution<float> value(-50.0f, 50.0f);
    const float specials[] = {kNaN, kInf, -kInf, kSubnormal, -kSubnormal, -0.0f, 0.0f, 3.0e38f};
    std::vector<float> heights(count);
    for (float& h : heights) {
        h = value(rng);
        if (special && rng() % 8 == 0) {
            h = specials[rng() % std::size(specials)];
        }
    }
    return heights;
}

// Cuts [0, count) at random points into ranges that may start mid-row.
Ranges RandomSplit(std::mt19937& rng, int32_t count, int32_t pieces) {
    std::vector<int32_t> cuts = {0, count};
    for (int32_t k = 1; k < pieces && count > 1; ++k) {
        cuts.push_back(static_cast<int32_t>(rng() % count));
    }
    std::sort(cuts.begin(), cuts.end());
    Ranges ranges;
    for (size_t k = 1; k < cuts.size(); ++k) {
        ranges.push_back({cuts[k - 1], cuts[k]});
    }
    return ranges;
}

Scenario RandomScenario(std::mt19937& rng, int32_t width, int32_t depth, float3 scale,
                        bool special) {
    Scenario s;
    s.name = std::to_string(width) + "x" + std::to_string(depth);
    s.width = width;
    s.depth = depth;
    s.scale = scale;
    s.heights = RandomHeights(rng, width * depth, special);
    const int32_t cells = width > 1 && depth > 1 ? (width - 1) * (depth - 1) : 0;
    for (int32_t c = 0; c < cells; ++c) {
        s.flags.push_back(static_cast<uint8_t>(rng()));
    }
    s.ranges = RandomSplit(rng, width * depth, 1 + static_cast<int32_t>(rng() % 5));
    return s;
}

class RowKernel : public HostTest, public ::testing::WithParamInterface<KernelChoice> {};

// Odd sizes, widths on both sides of every vector width (4, 8, 16 samples,
// plus the two edge columns), and rows of one, two and three streamed chunks.
TEST_P(RowKernel, SameBitsOnRandomGrids) {
    std::mt19937 rng(7);
    constexpr int32_t kChunk = kStreamedChunkSamples;
    std::vector<std::pair<int32_t, int32_t>> sizes = {
        {1, 1},   {1, 7}, {7, 1},      {2, 2},          {257, 3},
        {3, 257}, {2, 9}, {kChunk, 2}, {kChunk + 1, 2}, {2 * kChunk + 19, 2}};
    for (int32_t width = 3; width <= 36; ++width) {
        sizes.push_back({width, 4});
    }
    for (auto [width, depth] : sizes) {
        for (bool special : {false, true}) {
            Scenario s = RandomScenario(rng, width, depth, {1.5f, 0.75f, -2.0f}, special);
            ExpectSameAsPerAccess(host, s, GetParam());
            s.ranges = {{0, width * depth}};
            ExpectSameAsPerAccess(host, s, GetParam());
        }
    }
}

TEST_P(RowKernel, SameBitsForSpecialScales) {
    std::mt19937 rng(11);
    for (float3 scale :
         {float3{0.0f, 1.0f, 1.0f}, float3{1.0f, 1.0f, 0.0f}, float3{1.0f, 0.0f, 1.0f},
          float3{-0.0f, -0.0f, -0.0f}, float3{kSubnormal, kSubnormal, kSubnormal},
          float3{kInf, 2.0f, -kInf}, float3{kNaN, 1.0f, 1.0f}, float3{-3.0f, 1.0e-30f, 1.0e30f},
          // Powers of two at the ends of those with a float reciprocal, and
          // the first beyond them.
          float3{0x1p-126f, 3.0e38f, 0x1p127f}, float3{-0x1p-127f, 1.0e-30f, -0x1p-126f},
          float3{0.5f, 1.0f, -0.25f}}) {
        Scenario s = RandomScenario(rng, 41, 5, scale, true);
        ExpectSameAsPerAccess(host, s, GetParam());
    }
}

// Each view narrowed somewhere inside what the run touches, at either end:
// the same report after the same writes.
TEST_P(RowKernel, SameReportAndWritesWhenBoundsAreNarrowed) {
    std::mt19937 rng(13);
    using ViewMember = ArrayView GridMeshJob::*;
    for (ViewMember member :
         {&GridMeshJob::heights, &GridMeshJob::quadFlags, &GridMeshJob::vertices, &GridMeshJob::uvs,
          &GridMeshJob::normals, &GridMeshJob::triangles}) {
        for (int trial = 0; trial < 6; ++trial) {
            Scenario s = RandomScenario(rng, 23 + trial, 6, {1.0f, 2.0f, 1.0f}, false);
            const bool lower = trial % 2 == 0;
            const int32_t cut = static_cast<int32_t>(rng() % 100);
            s.adjust = [member, lower, cut](TestGrid& grid) {
                ArrayView& view = grid.job.*member;
                const int32_t at = view.length * cut / 100;
                (lower ? view.minIndex : view.maxIndex) = at;
            };
            s.name += lower ? " min " : " max ";
            s.name += std::to_string(cut) + "% view " + std::to_string(trial);
            ExpectSameAsPerAccess(host, s, GetParam());
        }
    }
}

// A version mismatch on one view: a check that returns is called once per
// access of that view; one that raises ends the run at its first access.
TEST_P(RowKernel, SameCheckCallsOnVersionMismatch) {
    std::mt19937 rng(17);
    using ViewMember = ArrayView GridMeshJob::*;
    for (ViewMember member :
         {&GridMeshJob::heights, &GridMeshJob::quadFlags, &GridMeshJob::vertices, &GridMeshJob::uvs,
          &GridMeshJob::normals, &GridMeshJob::triangles}) {
        for (bool refuse : {false, true}) {
            Scenario s = RandomScenario(rng, 19, 4, {1.0f, 1.0f, 1.0f}, false);
            s.refuseChecks = refuse;
            s.adjust = [member](TestGrid& grid) { (grid.job.*member).safety.version = 4; };
            s.name += refuse ? " refused" : " allowed";
            ExpectSameAsPerAccess(host, s, GetParam());
        }
    }
    // Bits the mask ignores still pass: live 2 (read) and 1 (write) against 0.
    for (uint32_t live : {1u, 2u, 5u}) {
        Scenario s = RandomScenario(rng, 19, 4, {1.0f, 1.0f, 1.0f}, false);
        s.adjust = [live](TestGrid& grid) { grid.liveVersion = live; };
        s.name += " live " + std::to_string(live);
        ExpectSameAsPerAccess(host, s, GetParam());
    }
}

// Indices before and beyond the grid reach the per-access step's report.
TEST_P(RowKernel, IndicesOutsideTheGridReportAsPerAccess) {
    std::mt19937 rng(19);
    for (Ranges ranges : {Ranges{{-3, 5}}, Ranges{{30, 45}}, Ranges{{0, 36}, {36, 37}}}) {
        Scenario s = RandomScenario(rng, 9, 4, {1.0f, 1.0f, 1.0f}, false);
        s.ranges = ranges;
        s.name += " from " + std::to_string(ranges[0].first);
        ExpectSameAsPerAccess(host, s, GetParam());
    }
}

// Output arrays at every 4-byte offset from a 64-byte boundary and at
// offsets that are no multiple of 4 (the host promises no alignment, and
// then line edges fall inside words), and row segments starting at every
// column up to 16 (the vertices' 12-byte stride meets every 4-byte
// alignment): the streamed copies' heads, bodies and tails against the
// per-access step, and nothing written outside the arrays.
TEST_P(RowKernel, SameBitsAtEveryOutputAlignment) {
    std::mt19937 rng(23);
    std::vector<size_t> offsets = {1, 2, 3, 17, 39, 63};
    for (size_t offset = 0; offset < 64; offset += 4) {
        offsets.push_back(offset);
    }
    for (size_t offset : offsets) {
        Scenario s = RandomScenario(rng, 300, 3, {0.5f, 3.0f, 1.0f}, false);
        s.outputOffset = offset;
        for (int32_t start = 0; start <= 16; ++start) {
            s.ranges = {{0, start}, {start, 300 * 3}};
            s.name = "offset " + std::to_string(offset) + " from column " + std::to_string(start);
            ExpectSameAsPerAccess(host, s, GetParam());
        }
    }
}

// Gives a grid `width` samples wide and one row deep views whose only
// backing is the test grid's arrays, as samples first .. first+n-1; each
// view's bounds are exactly those samples.
void BackOnlyFrom(TestGrid& grid, int32_t width, int32_t first) {
    grid.job.width = width;
    grid.job.depth = 1;
    const auto moveBack = [first, width](ArrayView& view, size_t elementSize) {
        const int32_t backed = view.length;
        view.data = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(view.data) -
                                            static_cast<uintptr_t>(first) * elementSize);
        view.length = width;
        view.minIndex = first;
        view.maxIndex = first + backed - 1;
    };
    moveBack(grid.job.heights, sizeof(float));
    moveBack(grid.job.vertices, sizeof(float3));
    moveBack(grid.job.uvs, sizeof(float2));
    moveBack(grid.job.normals, sizeof(float3));
}

// One-row grids as wide as an int32 allows (1 x INT32_MAX and a little
// less), run near the row's end: a range that ends at the row's end has its
// last streamed chunk within 256 samples of INT32_MAX.
TEST_P(RowKernel, SameBitsAtTheEndOfTheWidestRows) {
    std::mt19937 rng(29);
    constexpr int32_t kBacked = 700;
    for (int32_t width : {INT32_MAX, INT32_MAX - 1, INT32_MAX - 255, INT32_MAX - 256}) {
        const int32_t first = width - kBacked;
        Scenario s = RandomScenario(rng, kBacked, 1, {0.5f, 2.0f, 1.0f}, false);
        s.name = "width " + std::to_string(width);
        s.adjust = [width, first](TestGrid& grid) { BackOnlyFrom(grid, width, first); };
        for (Ranges ranges :
             {Ranges{{first + 1, width}},
              Ranges{{first + 1, width - 300}, {width - 300, width - 1}, {width - 1, width}}}) {
            s.ranges = ranges;
            ExpectSameAsPerAccess(host, s, GetParam());
        }
    }
}

// A host check that changes the grid's width, depth or scale in the middle
// of a range (and then lets every access pass): the per-access step reads
// them at each index, so the indices after the check see the new grid.
TEST_P(RowKernel, SameBitsWhenAHostCheckReshapesTheGrid) {
    std::mt19937 rng(31);
    using Reshape = std::function<void(GridMeshJob&)>;
    const std::pair<const char*, Reshape> reshapes[] = {
        {"narrower", [](GridMeshJob& job) { job.width = 17; }},
        {"shallower", [](GridMeshJob& job) { job.depth = 3; }},
        {"rescaled",
         [](GridMeshJob& job) {
             job.scale = {2.0f, -1.0f, 0.5f};
         }},
        {"all three", [](GridMeshJob& job) {
             job.width = 11;
             job.depth = 9;
             job.scale = {0.25f, 3.0f, -1.0f};
         }}};
    for (const auto& [name, reshapeGrid] : reshapes) {
        const Reshape reshape = reshapeGrid;  // a copy the lambda below can capture
        for (Ranges ranges : {Ranges{{0, 120}}, Ranges{{0, 47}, {47, 120}}}) {
            Scenario s = RandomScenario(rng, 20, 6, {1.0f, 1.0f, 1.0f}, false);
            s.name = std::string(name) + " in " + std::to_string(ranges.size()) + " ranges";
            s.ranges = ranges;
            s.adjust = [](TestGrid& grid) { grid.job.vertices.safety.version = 4; };
            s.onCheck = [reshape](TestGrid& grid) {
                grid.job.vertices.safety.version = 0;
                reshape(grid.job);
            };
            ExpectSameAsPerAccess(host, s, GetParam());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, RowKernel, ::testing::ValuesIn(SupportedChoices()),
                         [](const auto& info) { return ChoiceName(info.param); });

// ---- the proof's other half: writes that could change the run ------------

using RowProof = HostTest;

// A host that lays the normals over the heights breaks its contract; the
// normals' writes then change later reads, and the per-access order decides
// what is written. Every kernel falls back to it.
TEST_F(RowProof, OutputsOverReadArrayRunPerAccess) {
    for (KernelChoice kernel : SupportedChoices()) {
        SCOPED_TRACE(ChoiceName(kernel));
        std::vector<float> shared[2];
        for (int run = 0; run < 2; ++run) {
            TestGrid grid(6, 3);
            shared[run].assign(3 * 18, 0.0f);
            for (size_t k = 0; k < shared[run].size(); ++k) {
                shared[run][k] = static_cast<float>((k * 7) % 5);
            }
            grid.job.heights.data = shared[run].data();
            grid.job.normals.data = shared[run].data();
            if (run == 0) {
                grid.Run(0, 18);
            } else {
                grid.RunWith(kernel.set, 0, 18, kernel.stream);
            }
        }
        EXPECT_EQ(std::memcmp(shared[0].data(), shared[1].data(), shared[0].size() * 4), 0);
    }
}

// Initialisation picks what the CPU and the OS support, and with AVX2 or
// AVX-512F streams only outputs larger than the last-level cache (at least
// an L2's size on any CPU this runs on).
TEST_F(RowProof, InitialisationChoosesTheDetectedSetAndCache) {
    const HostFunctionTable saved = gHostFunctions;
    UseInstructionSet(InstructionSet::kScalar);
    GridMeshInitializeExternals([](const char*) -> void* { return nullptr; });
    EXPECT_EQ(CurrentInstructionSet(), DetectInstructionSet());
    const bool streams =
        DetectInstructionSet() >= InstructionSet::kAvx2 && StreamingPaysFrom(&ReadCpuid);
    EXPECT_EQ(StreamingThreshold(), streams ? DetectLastLevelCache() : UINT64_MAX);
    EXPECT_GE(DetectLastLevelCache(), uint64_t{256} << 10);
    UseInstructionSet(InstructionSet::kScalar);
    StreamOutputsAbove(UINT64_MAX);
    gHostFunctions = saved;
}

// ---- cache size and store choice from cpuid ---------------------------------

// A CPU as cpuid describes it: leaves not listed read as zeros.
struct FakeCpu {
    const char* name;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, CpuidResult>> leaves;
    uint64_t lastLevelCache;
    bool streams;  // with AVX-512F
};
const FakeCpu* gFakeCpu = nullptr;

CpuidResult FakeCpuid(uint32_t leaf, uint32_t subleaf) {
    for (const auto& [key, result] : gFakeCpu->leaves) {
        if (key == std::pair{leaf, subleaf}) {
            return result;
        }
    }
    return CpuidResult{0, 0, 0, 0};
}

constexpr CpuidResult kIntel{0xD, 0x756E6547, 0x6C65746E, 0x49656E69};  // GenuineIntel
constexpr CpuidResult kAmd{0x10, 0x68747541, 0x444D4163, 0x69746E65};   // AuthenticAMD
constexpr CpuidResult kHygon{0xD, 0x6F677948, 0x656E6975, 0x6E65476E};  // HygonGenuine
constexpr CpuidResult kExtended{0x80000021u, 0, 0, 0};
// A 32 MiB, 16-way cache of 64-byte lines (type 3, level 3) in leaf 4's layout.
constexpr CpuidResult kL3Leaf{0x63, (15u << 22) | 63u, 32768 - 1, 0};
// 0x80000006: L2 1 MiB (ECX[31:16] in KiB), L3 256 MiB (EDX[31:18] x 512 KiB).
constexpr CpuidResult kAmdSizes{0, 0, 1024u << 16, 512u << 18};

TEST(CacheDetection, ReadsTheLeavesEachVendorFills) {
    const FakeCpu cpus[] = {
        {"Intel, leaf 4", {{{0, 0}, kIntel}, {{4, 0}, kL3Leaf}}, uint64_t{32} << 20, true},
        {"AMD, 0x8000001D",
         {{{0, 0}, kAmd}, {{0x80000000u, 0}, kExtended}, {{0x8000001Du, 0}, kL3Leaf}},
         uint64_t{32} << 20,
         false},
        {"AMD, only 0x80000006 (a VM)",
         {{{0, 0}, kAmd}, {{0x80000000u, 0}, kExtended}, {{0x80000006u, 0}, kAmdSizes}},
         uint64_t{256} << 20,
         false},
        {"AMD, only an L2 in 0x80000006",
         {{{0, 0}, kAmd},
          {{0x80000000u, 0}, kExtended},
          {{0x80000006u, 0}, CpuidResult{0, 0, 512u << 16, 0}}},
         uint64_t{512} << 10,
         false},
        {"Hygon, only 0x80000006",
         {{{0, 0}, kHygon}, {{0x80000000u, 0}, kExtended}, {{0x80000006u, 0}, kAmdSizes}},
         uint64_t{256} << 20,
         false},
        {"no cache described", {{{0, 0}, kIntel}}, uint64_t{32} << 20, true},
    };
    for (const FakeCpu& cpu : cpus) {
        SCOPED_TRACE(cpu.name);
        gFakeCpu = &cpu;
        EXPECT_EQ(LastLevelCacheFrom(&FakeCpuid), cpu.lastLevelCache);
        EXPECT_EQ(StreamingPaysFrom(&FakeCpuid), cpu.streams);
        EXPECT_EQ(StreamingThresholdFor(InstructionSet::kAvx512f, &FakeCpuid),
                  cpu.streams ? cpu.lastLevelCache : UINT64_MAX);
        EXPECT_EQ(StreamingThresholdFor(InstructionSet::kSse2, &FakeCpuid), UINT64_MAX);
        gFakeCpu = nullptr;
    }
}

// ---- the streamed outputs --------------------------------------------------

// A stream staged in pieces writes exactly its bytes, whatever the target's
// alignment and however the pieces fall on lines: a piece within one line,
// pieces that end on a line boundary or one past it, and long ones. Not a
// byte either side is touched.
TEST(StreamedOutputs, WriteExactlyTheirBytes) {
    const std::vector<std::vector<uint64_t>> pieceLists = {{},
                                                           {4},
                                                           {60},
                                                           {64},
                                                           {4, 8, 52},
                                                           {60, 8, 60, 128},
                                                           {0, 400},
                                                           {200, 4, 64, 132},
                                                           {124, 4, 64, 68},
                                                           {256, 256, 256, 44}};
    constexpr size_t kMost = 1024;
    alignas(64) uint8_t source[kMost];
    for (size_t k = 0; k < sizeof source; ++k) {
        source[k] = static_cast<uint8_t>(1 + k % 200);  // never kUntouched
    }
    for (InstructionSet set :
         {InstructionSet::kSse2, InstructionSet::kAvx2, InstructionSet::kAvx512f}) {
        if (set > DetectInstructionSet()) {
            continue;
        }
        for (size_t offset = 0; offset < 64; offset += 4) {
            for (const std::vector<uint64_t>& pieces : pieceLists) {
                alignas(64) uint8_t staging[64 + kMost];
                alignas(64) uint8_t target[64 + kMost + 128];
                std::memset(target, kUntouched, sizeof target);
                uint8_t* to = target + 64 + offset;
                StreamedOutput output(to, staging, set);
                size_t bytes = 0;
                for (uint64_t piece : pieces) {
                    std::memcpy(output.Staged(), source + bytes, piece);
                    output.Advance(piece);
                    bytes += piece;
                }
                output.Finish();
                _mm_sfence();
                size_t wrong = 0;
                for (size_t k = 0; k < sizeof target; ++k) {
                    const bool inside = target + k >= to && target + k < to + bytes;
                    const uint8_t want = inside ? source[target + k - to] : kUntouched;
                    wrong += target[k] != want ? 1 : 0;
                }
                EXPECT_EQ(wrong, 0u) << SetName(set) << " offset " << offset << ", "
                                     << pieces.size() << " pieces, " << bytes << " bytes";
            }
        }
    }
}

// ---- stack use --------------------------------------------------------------

// The stack a run takes below the calling frame, measured on a thread whose
// stack the test paints first: the lowest byte found changed marks the
// deepest frame.
class PaintedStackThread {
public:
    static constexpr size_t kSize = 256 << 10;
    static constexpr uint8_t kPaint = 0xA5;

    explicit PaintedStackThread(std::function<void()> run) : run_(std::move(run)) {
        stack_.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, kSize)));
        std::memset(stack_.get(), kPaint, kSize);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, stack_.get(), kSize);
        pthread_t thread;
        EXPECT_EQ(pthread_create(&thread, &attributes, &Body, this), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
    }

    size_t BytesUsedBelowCaller() const {
        size_t lowest = 0;
        while (lowest < kSize && stack_[lowest] == kPaint) {
            ++lowest;
        }
        return static_cast<size_t>(callerFrame_ - (stack_.get() + lowest));
    }

private:
    [[gnu::noinline]] static void* Body(void* self) {
        auto* thread = static_cast<PaintedStackThread*>(self);
        volatile uint8_t marker = 0;
        thread->callerFrame_ = const_cast<uint8_t*>(&marker);
        thread->run_();
        return nullptr;
    }

    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::function<void()> run_;
    std::unique_ptr<uint8_t[], Free> stack_;
    const uint8_t* callerFrame_ = nullptr;
};

// The bounds boundary/job_abi.h gives: under 17 KiB with streamed outputs
// (the staging area; 15.8 KiB measured with GCC 12), under 2 KiB without
// (1.1 KiB). Only meaningful for the optimised, uninstrumented library.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(RowProof, StackUseStaysWithinTheStatedFigures) {
    for (KernelChoice kernel : SupportedChoices()) {
        SCOPED_TRACE(ChoiceName(kernel));
        TestGrid grid(600, 4);
        const PaintedStackThread thread(
            [&grid, kernel] { grid.RunWith(kernel.set, 0, 600 * 4, kernel.stream); });
        EXPECT_FALSE(IsUntouched(grid.triangles.back()));
        EXPECT_LE(thread.BytesUsedBelowCaller(), kernel.stream ? 17u << 10 : 2u << 10);
    }
}

// A worker given the stack job_abi.h asks for (32 KiB, the C library's
// descriptor and TLS included) runs the best kernel's streamed job.
TEST_F(RowProof, StreamedJobRunsOnTheStatedWorkerStack) {
    TestGrid grid(600, 4);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 32 << 10), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* data) -> void* {
                      static_cast<TestGrid*>(data)->RunWith(DetectInstructionSet(), 0, 600 * 4,
                                                            true);
                      return nullptr;
                  },
                  &grid),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_FALSE(IsUntouched(grid.triangles.back()));
}
#endif

}  // namespace
}  // namespace gridmesh::test
