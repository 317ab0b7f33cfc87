// The shared object driven through its exports, as a host drives it.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/exports.h"
#include "grid_fixture.h"
#include "loaded_library.h"
#include "mesh/grid_mesh_job.h"

namespace gridmesh::e2e {
namespace {

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

void ExpectSameBits(float3 actual, float3 expected) {
    EXPECT_EQ(Bits(actual.x), Bits(expected.x)) << actual.x << " vs " << expected.x;
    EXPECT_EQ(Bits(actual.y), Bits(expected.y)) << actual.y << " vs " << expected.y;
    EXPECT_EQ(Bits(actual.z), Bits(expected.z)) << actual.z << " vs " << expected.z;
}

RangeScript WholeGrid(const GridArrays& grid) {
    return RangeScript{{{0, grid.width * grid.depth}}};
}

const std::string kExplanation =
    "Read-write buffers of a parallel-for job may only read and write the element at the job "
    "index. Use double buffering to avoid race conditions from reading and writing the same "
    "elements in parallel within one job.";

TEST(EntryPoint, InitialisationAsksForTheFiveServicesInOrder) {
    LoadedLibrary library;
    EXPECT_EQ(Log().resolved, (std::vector<std::string>{
                                  "native_abort", "Host.Jobs.RangeScheduler::GetWorkStealingRange",
                                  "Host.Jobs.RangeScheduler::PatchViewBounds",
                                  "Host.Collections.SafetyHandle::CheckReadAccess",
                                  "Host.Collections.SafetyHandle::CheckWriteAccess"}));
}

// Heights equal to the column number: a plane rising along x, so every
// value of the mesh is known in closed form.
TEST(EntryPoint, MeshesATiltedPlane) {
    LoadedLibrary library;
    GridArrays grid(6, 4);
    for (int32_t i = 0; i < 24; ++i) {
        grid.heights[i] = static_cast<float>(i % 6);
    }
    grid.flags[2] = 2;  // bit 0 clear: off
    grid.flags[4] = 3;  // bit 0 set: on
    GridMeshJob job = grid.Job();
    RangeScript script = WholeGrid(grid);
    library.Execute(job, script);

    for (int32_t i = 0; i < 24; ++i) {
        const int32_t x = i % 6, z = i / 6;
        SCOPED_TRACE(i);
        ExpectSameBits(grid.vertices[i], {float(x), float(x), float(z)});
        EXPECT_EQ(Bits(grid.uvs[i].x), Bits(float(x) / 5.0f));
        EXPECT_EQ(Bits(grid.uvs[i].y), Bits(float(z) / 3.0f));
        const bool edge = x == 0 || x == 5;
        ExpectSameBits(grid.normals[i], edge ? float3{-0.4472136f, 0.8944272f, -0.0f}
                                             : float3{-0.70710677f, 0.70710677f, -0.0f});
    }
    for (int32_t c = 0; c < 15; ++c) {
        const int32_t v = c % 5 + (c / 5) * 6;
        const std::vector<int32_t> on = {v, v + 7, v + 1, v, v + 6, v + 7};
        const std::vector<int32_t> written(grid.triangles.begin() + 6 * c,
                                           grid.triangles.begin() + 6 * c + 6);
        EXPECT_EQ(written, c == 2 ? std::vector<int32_t>(6, 0) : on) << "cell " << c;
    }
}

// The shared object (built -O2, freestanding) against the static core run
// serially in this process: the same bits, whatever the ranges and workers.
TEST(EntryPoint, MatchesTheStaticCoreBitForBit) {
    LoadedLibrary library;
    GridArrays shared(33, 17), core(33, 17);
    uint32_t seed = 12345;
    for (size_t i = 0; i < shared.heights.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        shared.heights[i] = core.heights[i] = static_cast<float>(seed >> 8) / 16777216.0f * 37.0f;
    }
    for (size_t c = 0; c < shared.flags.size(); ++c) {
        shared.flags[c] = core.flags[c] = static_cast<uint8_t>(c * 7 % 5);
    }
    const float3 scale{0.5f, 3.25f, -2.0f};

    GridMeshJob job = shared.Job(scale);
    RangeScript first{{{0, 100}, {100, 100}, {100, 250}}};
    RangeScript second{{{250, 561}}};
    library.Execute(job, first, 0);
    library.Execute(job, second, 1);

    GridMeshInitialize(&ResolveService);
    GridMeshJob coreJob = core.Job(scale);
    for (int32_t i = 0; i < 33 * 17; ++i) {
        VertexStep(&coreJob, i);
    }

    auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    EXPECT_TRUE(same(shared.vertices, core.vertices));
    EXPECT_TRUE(same(shared.uvs, core.uvs));
    EXPECT_TRUE(same(shared.normals, core.normals));
    EXPECT_TRUE(same(shared.triangles, core.triangles));
}

TEST(EntryPoint, RestrictedViewReportsTheRangeAndKeepsEarlierWrites) {
    LoadedLibrary library;
    GridArrays grid(4, 3);
    GridMeshJob job = grid.Job();
    RangeScript script{{{0, 4}, {4, 8}}};
    script.restrictOutputs = true;
    script.uvsShrink = 1;  // uvs may touch [4, 6] in the second range
    grid.uvs[7] = {-5.0f, -5.0f};

    try {
        library.Execute(job, script);
        FAIL() << "the entry call returned";
    } catch (const HostException& e) {
        EXPECT_EQ(e.typeName, "System.IndexOutOfRangeException");
        EXPECT_EQ(
            e.message,
            "Index 3 is out of restricted parallel-for range [0...2] in read-write buffer.\n" +
                kExplanation);
    }
    ExpectSameBits(grid.vertices[3], {3.0f, 0.0f, 0.0f});  // written before the failing access
    EXPECT_EQ(grid.uvs[3].x, 0.0f);                        // the failing write never happened
    EXPECT_EQ(grid.uvs[7].x, -5.0f);                       // nor anything after it
}

TEST(EntryPoint, PlainReportStopsBetweenTriangleEntries) {
    LoadedLibrary library;
    GridArrays grid(3, 2);
    GridMeshJob job = grid.Job();
    job.triangles.length = 9;  // whole view of a short array: cell 1 fails at entry 9
    job.triangles.maxIndex = 8;
    RangeScript script = WholeGrid(grid);

    try {
        library.Execute(job, script);
        FAIL() << "the entry call returned";
    } catch (const HostException& e) {
        EXPECT_EQ(e.typeName, "System.IndexOutOfRangeException");
        EXPECT_EQ(e.message, "Index 9 is out of range of '9' Length.");
    }
    EXPECT_EQ(std::vector<int32_t>(grid.triangles.begin() + 6, grid.triangles.end()),
              (std::vector<int32_t>{1, 5, 2, -1, -1, -1}));
}

// Live words that differ from the views' version 8 under each mask: the
// library asks the host's check once per access and goes ahead when it
// returns. A 2x2 grid makes 4 x 13 height reads, 1 flag read, 4 writes per
// per-sample output and 6 triangle writes.
struct SafetyCase {
    int tag;
    uint32_t live;
    int readChecks;
    int writeChecks;
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << "tag" << c.tag << "_live" << c.live; }

class SafetyChecks : public testing::TestWithParam<SafetyCase> {};

TEST_P(SafetyChecks, AskTheHostOncePerFailingAccess) {
    const SafetyCase c = GetParam();
    LoadedLibrary library;
    GridArrays grid(2, 2);
    grid.versions[c.tag] = c.live;
    GridMeshJob job = grid.Job();
    RangeScript script = WholeGrid(grid);
    library.Execute(job, script);
    EXPECT_EQ(Log().readChecks, c.readChecks);
    EXPECT_EQ(Log().writeChecks, c.writeChecks);
    EXPECT_EQ(grid.triangles, (std::vector<int32_t>{0, 3, 1, 0, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(EntryPoint, SafetyChecks,
                         testing::Values(SafetyCase{0, 10, 0, 0},  // heights read-only: reads pass
                                         SafetyCase{0, 9, 52, 0},  // heights unreadable
                                         SafetyCase{1, 16, 1, 0},  // flags disposed
                                         SafetyCase{2, 9, 0,
                                                    0},  // vertices: bit 0 ignored by writes
                                         SafetyCase{2, 10, 0, 4},  // vertices read-only
                                         SafetyCase{5, 12, 0, 0},  // bit 2 is ignored by both tests
                                         SafetyCase{5, 10, 0, 6}),  // triangles read-only
                         [](const testing::TestParamInfo<SafetyCase>& info) {
                             return "tag" + std::to_string(info.param.tag) + "_live" +
                                    std::to_string(info.param.live);
                         });

TEST(EntryPoint, RaisingCheckLeavesTheLibrary) {
    LoadedLibrary library;
    GridArrays grid(2, 2);
    grid.versions[4] = 16;  // normals disposed
    Log().raiseOnCheck = true;
    GridMeshJob job = grid.Job();
    RangeScript script = WholeGrid(grid);
    try {
        library.Execute(job, script);
        FAIL() << "the entry call returned";
    } catch (const HostException& e) {
        EXPECT_EQ(e.typeName, "System.InvalidOperationException");
        EXPECT_EQ(e.message, "tag 4 is no longer valid");
    }
    EXPECT_EQ(Log().writeChecks, 1);
    ExpectSameBits(grid.vertices[0], {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(grid.normals[0].y, 0.0f);  // the refused write never happened
}

}  // namespace
}  // namespace gridmesh::e2e
