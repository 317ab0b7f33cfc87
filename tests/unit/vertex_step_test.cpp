// The vertex step: what one job index writes, in which order it accesses the
// record's views, and what is left written when an access fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mesh/grid_mesh_job.h"
#include "test_grid.h"
#include "test_host.h"

namespace gridmesh::test {
namespace {

using VertexStepTest = HostTest;

TEST_F(VertexStepTest, CellTrianglesShareTheDiagonal) {
    TestGrid one(3, 2);
    one.Run(1, 2);
    EXPECT_EQ(std::vector<int32_t>(one.triangles.begin() + 6, one.triangles.end()),
              (std::vector<int32_t>{1, 5, 2, 1, 4, 5}));
    for (int32_t k = 0; k < 6; ++k) {
        EXPECT_TRUE(IsUntouched(one.triangles[k])) << "entry " << k;
    }

    TestGrid lastColumn(3, 2);
    lastColumn.Run(2, 3);
    for (int32_t entry : lastColumn.triangles) {
        EXPECT_TRUE(IsUntouched(entry));
    }

    TestGrid whole(3, 2);
    whole.RunAll();
    EXPECT_EQ(whole.triangles, (std::vector<int32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5}));
    EXPECT_TRUE(host.events.empty());
}

// The row is the index divided by width, also when width and depth differ;
// only the first corners (x < 3, z < 1) write their cell's entries.
TEST_F(VertexStepTest, JobIndexMapsToRowAndColumn) {
    for (int32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("job index " + std::to_string(i));
        TestGrid grid(4, 2);
        for (int32_t k = 0; k < 8; ++k) {
            grid.heights[k] = 0.25f * static_cast<float>(k + 1);
        }
        grid.Run(i, i + 1);

        const float x = static_cast<float>(i % 4);
        const float z = static_cast<float>(i / 4);
        EXPECT_TRUE(SameFloat3(grid.vertices[i], {x, grid.heights[i], z}));
        EXPECT_TRUE(SameFloat(grid.uvs[i].x, x / 3.0f));
        EXPECT_TRUE(SameFloat(grid.uvs[i].y, z));
        for (int32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(IsUntouched(grid.vertices[k]), k != i);
            EXPECT_EQ(IsUntouched(grid.uvs[k]), k != i);
            EXPECT_EQ(IsUntouched(grid.normals[k]), k != i);
        }
        for (int32_t entry = 0; entry < 18; ++entry) {
            const bool ownCell = i < 3 && entry / 6 == i;
            EXPECT_EQ(IsUntouched(grid.triangles[entry]), !ownCell) << "entry " << entry;
        }
    }
}

TEST_F(VertexStepTest, PositionAndUvAreSinglePrecisionResults) {
    TestGrid grid(4, 3, {2.0f, 0.5f, 3.0f});
    grid.heights[6] = 8.0f;
    grid.Run(6, 7);
    EXPECT_TRUE(SameFloat3(grid.vertices[6], {4.0f, 4.0f, 3.0f}));
    EXPECT_TRUE(SameFloat(grid.uvs[6].x, 0x1.555556p-1f));  // 2/3 rounded to nearest
    EXPECT_TRUE(SameFloat(grid.uvs[6].y, 0.5f));
}

// True single-precision quotients: with divisors 7 and 14 a multiplication
// by the reciprocal differs in the last bit (3/7, 6/7, 3/14, 9/14, ...).
TEST_F(VertexStepTest, UvsAreTrueQuotients) {
    TestGrid grid(8, 15);
    grid.RunAll();
    for (int32_t i = 0; i < 8 * 15; ++i) {
        const float x = static_cast<float>(i % 8);
        const float z = static_cast<float>(i / 8);
        EXPECT_TRUE(SameFloat(grid.uvs[i].x, x / 7.0f)) << "sample " << i;
        EXPECT_TRUE(SameFloat(grid.uvs[i].y, z / 14.0f)) << "sample " << i;
    }
}

TEST_F(VertexStepTest, CornerSamplesGetExactUvs) {
    for (auto [width, depth] : {std::pair{2, 2}, {7, 3}, {5, 11}, {3, 9}}) {
        TestGrid grid(width, depth);
        grid.RunAll();
        const int32_t last = width * depth - 1;
        EXPECT_TRUE(SameFloat(grid.uvs[0].x, 0.0f));
        EXPECT_TRUE(SameFloat(grid.uvs[0].y, 0.0f));
        EXPECT_TRUE(SameFloat(grid.uvs[last].x, 1.0f));
        EXPECT_TRUE(SameFloat(grid.uvs[last].y, 1.0f));
        EXPECT_TRUE(SameFloat3(grid.vertices[0], {0.0f, 0.0f, 0.0f}));
    }
}

// Per access, and through every row kernel.
class FlagByte : public HostTest,
                 public ::testing::WithParamInterface<std::tuple<uint8_t, InstructionSet>> {};

TEST_P(FlagByte, OnlyBitZeroCounts) {
    const auto [flag, set] = GetParam();
    for (bool kernel : {false, true}) {
        TestGrid grid(2, 2);
        grid.flags[0] = flag;
        kernel ? grid.RunWith(set, 0, 1) : grid.Run(0, 1);
        const std::vector<int32_t> expected =
            flag % 2 == 1 ? std::vector<int32_t>{0, 3, 1, 0, 2, 3} : std::vector<int32_t>(6, 0);
        EXPECT_EQ(grid.triangles, expected) << (kernel ? "kernel" : "per access");
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, FlagByte,
                         ::testing::Combine(::testing::Values(0, 2, 4, 254, 1, 3, 255, 0x81),
                                            ::testing::ValuesIn(SupportedSets())),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "_" +
                                    SetName(std::get<1>(info.param));
                         });

// Both triangles of every cell face up (+y) when scale.x * scale.z > 0.
TEST_F(VertexStepTest, TrianglesWindUpwards) {
    for (float3 scale : {float3{1.0f, 1.0f, 1.0f}, float3{2.0f, 0.5f, 3.0f},
                         float3{-1.0f, 1.0f, -1.0f}, float3{0.5f, -2.0f, 4.0f}}) {
        TestGrid grid(4, 3, scale);
        for (size_t k = 0; k < grid.heights.size(); ++k) {
            grid.heights[k] = static_cast<float>((k * 5) % 7);
        }
        grid.RunAll();
        for (size_t t = 0; t < grid.triangles.size(); t += 3) {
            const float3 a = grid.vertices[grid.triangles[t]];
            const float3 b = grid.vertices[grid.triangles[t + 1]];
            const float3 c = grid.vertices[grid.triangles[t + 2]];
            const float crossY = (b.z - a.z) * (c.x - a.x) - (b.x - a.x) * (c.z - a.z);
            EXPECT_GT(crossY, 0.0f) << "triangle " << t / 3 << " scale.x " << scale.x;
        }
    }
}

// Width 1 or depth 1: no cells (no flag read, no triangles), and 0 / 0 in
// the texture coordinate gives NaN.
TEST_F(VertexStepTest, SingleColumnOrRowHasNaNUvsAndNoCells) {
    TestGrid column(1, 3);
    column.RunAll();
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameFloat3(column.vertices[i], {0.0f, 0.0f, static_cast<float>(i)}));
        EXPECT_TRUE(std::isnan(column.uvs[i].x));
        EXPECT_TRUE(SameFloat(column.uvs[i].y, static_cast<float>(i) / 2.0f));
    }

    TestGrid row(4, 1);
    row.RunAll();
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameFloat(row.uvs[i].x, static_cast<float>(i) / 3.0f));
        EXPECT_TRUE(std::isnan(row.uvs[i].y));
    }
    EXPECT_TRUE(column.triangles.empty() && row.triangles.empty());
    EXPECT_TRUE(host.events.empty());  // an empty flags view would have reported any read
}

// Order of the accesses, told by the tag of each handle copy: with every
// safety test failing, each access calls the host's check once, just before
// it is made.
TEST_F(VertexStepTest, AccessesViewsInFixedOrder) {
    TestGrid grid(3, 3);
    grid.BreakAllVersions();
    grid.Run(4, 5);  // sample (1, 1), the first corner of cell 3

    std::vector<int32_t> expected = {kHeightsTag, kVerticesTag, kUvsTag};
    expected.insert(expected.end(), 12, kHeightsTag);
    expected.insert(expected.end(), {kNormalsTag, kQuadFlagsTag});
    expected.insert(expected.end(), 6, kTrianglesTag);

    std::vector<int32_t> tags;
    for (const CheckCall& call : host.checks) {
        const bool isRead = call.Handle().tag == kHeightsTag || call.Handle().tag == kQuadFlagsTag;
        EXPECT_EQ(call.write, !isRead);
        EXPECT_EQ(call.Handle().versionCell, &grid.liveVersion);
        EXPECT_EQ(call.Handle().version, 4);
        tags.push_back(call.Handle().tag);
    }
    EXPECT_EQ(tags, expected);

    TestGrid fresh(3, 3);
    fresh.RunAll();
    EXPECT_EQ(std::memcmp(grid.normals.data() + 4, fresh.normals.data() + 4, sizeof(float3)), 0);
    EXPECT_EQ(std::vector<int32_t>(grid.triangles.begin() + 18, grid.triangles.end()),
              std::vector<int32_t>(fresh.triangles.begin() + 18, fresh.triangles.end()));
}

// A failing access ends the step; what came before it stays written. The
// sample is (1, 1) of a 3x3 grid: cell 3, triangle entries 18 to 23.
struct FailureCase {
    const char* name;
    ArrayView GridMeshJob::*view;
    int32_t minIndex;
    int32_t maxIndex;
    int32_t reported;
    int32_t written;  // of vertices, uvs, normals, then the six entries in order
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::optional<InstructionSet>> PerAccessAndEverySet() {
    std::vector<std::optional<InstructionSet>> sets = {std::nullopt};
    for (InstructionSet set : SupportedSets()) {
        sets.push_back(set);
    }
    return sets;
}

// Per access (no set), and as a range through every row kernel, whose
// proof must fail and hand the index to the per-access step.
class StepFailure
    : public HostTest,
      public ::testing::WithParamInterface<std::tuple<FailureCase, std::optional<InstructionSet>>> {
};

TEST_P(StepFailure, EarlierWritesStayLaterOnesDoNotHappen) {
    const FailureCase& c = std::get<0>(GetParam());
    const std::optional<InstructionSet> set = std::get<1>(GetParam());
    TestGrid grid(3, 3);
    (grid.job.*c.view).minIndex = c.minIndex;
    (grid.job.*c.view).maxIndex = c.maxIndex;

    auto abort = RunUntilAbort([&] { set ? grid.RunWith(*set, 4, 5) : grid.Run(4, 5); });

    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message.rfind("Index " + std::to_string(c.reported) + " is out of ", 0), 0u)
        << abort->message;
    EXPECT_EQ(host.events, std::vector<std::string>{"abort"});

    EXPECT_EQ(IsUntouched(grid.vertices[4]), c.written < 1);
    EXPECT_EQ(IsUntouched(grid.uvs[4]), c.written < 2);
    EXPECT_EQ(IsUntouched(grid.normals[4]), c.written < 3);
    for (int32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(IsUntouched(grid.triangles[18 + k]), c.written < 4 + k) << "entry " << 18 + k;
    }
    for (int32_t i = 0; i < 9; ++i) {
        if (i != 4) {
            EXPECT_TRUE(IsUntouched(grid.vertices[i]) && IsUntouched(grid.uvs[i]) &&
                        IsUntouched(grid.normals[i]));
        }
    }
    for (int32_t entry = 0; entry < 18; ++entry) {
        EXPECT_TRUE(IsUntouched(grid.triangles[entry]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, StepFailure,
    ::testing::Combine(
        ::testing::Values(FailureCase{"HeightBeforeAnything", &GridMeshJob::heights, 0, 3, 4, 0},
                          FailureCase{"Vertex", &GridMeshJob::vertices, 5, 8, 4, 0},
                          FailureCase{"UvAfterVertex", &GridMeshJob::uvs, 0, 3, 4, 1},
                          FailureCase{"NormalReadOfNeighbour", &GridMeshJob::heights, 4, 4, 0, 2},
                          FailureCase{"NormalWrite", &GridMeshJob::normals, 0, 3, 4, 2},
                          FailureCase{"FlagRead", &GridMeshJob::quadFlags, 0, 2, 3, 3},
                          FailureCase{"FirstTriangleEntry", &GridMeshJob::triangles, 19, 23, 18, 3},
                          FailureCase{"FourthTriangleEntry", &GridMeshJob::triangles, 0, 20, 21, 6},
                          FailureCase{"LastTriangleEntry", &GridMeshJob::triangles, 0, 22, 23, 8}),
        ::testing::ValuesIn(PerAccessAndEverySet())),
    [](const auto& info) {
        const auto& set = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + "_" +
               (set ? SetName(*set) : std::string("PerAccess"));
    });

// CalculateNormal gets a copy of the heights view taken after the uv write:
// bounds the host changes before then are in the copy, bounds it changes
// during the normal's reads are not.
TEST_F(VertexStepTest, NormalWorksOnCopyTakenBeforeItsReads) {
    TestGrid before(3, 3);
    before.job.vertices.safety.version = 4;
    host.onCheck = [&](const CheckCall&) { before.job.heights.minIndex = 5; };
    auto abort = RunUntilAbort([&] { before.Run(4, 5); });
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message.substr(0, abort->message.find('\n')),
              "Index 0 is out of restricted parallel-for range [5...8] in read-write buffer.");
    EXPECT_FALSE(IsUntouched(before.uvs[4]));

    TestGrid during(3, 3);
    during.job.heights.safety.version = 4;
    host.onCheck = [&](const CheckCall&) {
        if (host.ReadChecks() == 2) {  // the normal's first read
            during.job.heights.maxIndex = -1;
        }
    };
    during.Run(4, 5);
    EXPECT_EQ(host.ReadChecks(), 13);
    EXPECT_EQ(host.aborts.size(), 1u);
    EXPECT_FALSE(IsUntouched(during.normals[4]));
}

// Padding and reserved bytes play no part, and the record is only read.
TEST_F(VertexStepTest, IgnoresPaddingAndNeverWritesTheRecord) {
    TestGrid plain(4, 3, {1.5f, 2.0f, -0.5f});
    TestGrid noisy(4, 3, {1.5f, 2.0f, -0.5f});
    for (TestGrid* grid : {&plain, &noisy}) {
        for (size_t k = 0; k < grid->heights.size(); ++k) {
            grid->heights[k] = static_cast<float>(k % 5) * 0.75f;
        }
        grid->flags = {1, 0, 1, 3, 2, 1};
    }
    noisy.job.padding = 0xDEADBEEF;
    for (ArrayView* view : {&noisy.job.heights, &noisy.job.quadFlags, &noisy.job.vertices,
                            &noisy.job.uvs, &noisy.job.normals, &noisy.job.triangles}) {
        view->padding = -1;
        std::memset(view->reserved, 0xA5, sizeof view->reserved);
    }
    GridMeshJob record;
    std::memcpy(&record, &noisy.job, sizeof record);

    plain.RunAll();
    noisy.RunAll();

    EXPECT_EQ(std::memcmp(&record, &noisy.job, sizeof record), 0);
    auto sameBytes = [](const auto& a, const auto& b) {
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    EXPECT_TRUE(sameBytes(plain.vertices, noisy.vertices));
    EXPECT_TRUE(sameBytes(plain.uvs, noisy.uvs));
    EXPECT_TRUE(sameBytes(plain.normals, noisy.normals));
    EXPECT_TRUE(sameBytes(plain.triangles, noisy.triangles));
    EXPECT_EQ(std::vector<int32_t>(noisy.triangles.begin(), noisy.triangles.begin() + 6),
              (std::vector<int32_t>{0, 5, 1, 0, 4, 5}));
    EXPECT_EQ(std::vector<int32_t>(noisy.triangles.begin() + 6, noisy.triangles.begin() + 12),
              std::vector<int32_t>(6, 0));
}

}  // namespace
}  // namespace gridmesh::test
