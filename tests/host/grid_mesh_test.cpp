// GridMesh: sizes, defaults, and the record it issues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "host/gridmesh_host.h"
#include "host/mesh_arrays.h"
#include "host/safety_words.h"

namespace gridmesh::host {
namespace {

// A grid size that GridMesh must refuse with HostError.
struct BadSize {
    int32_t width;
    int32_t depth;
};

void PrintTo(const BadSize& s, std::ostream* os) { *os << s.width << "x" << s.depth; }

class GridMeshRejects : public ::testing::TestWithParam<BadSize> {};

TEST_P(GridMeshRejects, SizesOutsideTheJobIndexRange) {
    EXPECT_THROW(GridMesh(GetParam().width, GetParam().depth), HostError);
}

// The int32 limits here: 65536 × 32768 is 2^31 samples, and 46341² is 2,147,488,281. For 20000 ×
// 20000 the 400,000,000 samples fit, but 19999² cells × 6 triangle entries is 2,399,760,006.
INSTANTIATE_TEST_SUITE_P(Sizes, GridMeshRejects,
                         ::testing::Values(BadSize{0, 5}, BadSize{5, 0}, BadSize{-1, 3},
                                           BadSize{std::numeric_limits<int32_t>::min(), 1},
                                           BadSize{65536, 32768},  // 2^31 samples
                                           BadSize{46341, 46341},  // samples just past int32
                                           BadSize{20000,
                                                   20000},  // samples fit, 6 * cells does not
                                           BadSize{std::numeric_limits<int32_t>::max(), 2}));

// A 5 × 4 grid has 4 × 3 = 12 cells and 6 triangle entries per cell, so 72 entries, and every cell
// flag starts at 1.
TEST(GridMesh, ArraysAreSizedFromTheGridWithCellsOn) {
    GridMesh mesh(5, 4);
    EXPECT_EQ(mesh.sampleCount(), 20);
    EXPECT_EQ(mesh.cellCount(), 12);
    EXPECT_EQ(mesh.heights().size(), 20u);
    EXPECT_EQ(mesh.quadFlags().size(), 12u);
    EXPECT_EQ(mesh.vertices().size(), 20u);
    EXPECT_EQ(mesh.uvs().size(), 20u);
    EXPECT_EQ(mesh.normals().size(), 20u);
    EXPECT_EQ(mesh.triangles().size(), 72u);
    EXPECT_TRUE(std::all_of(mesh.quadFlags().begin(), mesh.quadFlags().end(),
                            [](uint8_t f) { return f == 1; }));

    GridMesh row(7, 1);
    EXPECT_EQ(row.cellCount(), 0);
    EXPECT_TRUE(row.triangles().empty());
}

// Discarded flags read as cells off (zeros), the heights kept, until the
// caller sets them again.
TEST(GridMesh, DiscardedCellFlagsReadOffUntilSetAgain) {
    // 599² = 358,801 flags, so index 599 × 300 = 179,700 is well inside.
    GridMesh mesh(600, 600);  // flags over several pages
    mesh.heights()[7] = 2.5f;
    mesh.discardCellFlags();
    EXPECT_TRUE(std::all_of(mesh.quadFlags().begin(), mesh.quadFlags().end(),
                            [](uint8_t f) { return f == 0; }));
    EXPECT_EQ(mesh.heights()[7], 2.5f);
    mesh.quadFlags()[599 * 300] = 1;
    EXPECT_EQ(mesh.quadFlags()[599 * 300], 1);
}

// A 4 × 3 grid gives 3 × 2 = 6 cells, 36 triangle entries and a maxIndex of 35. The loop checks
// that each view's tag is its array's index and that its version holds only the counter bits of
// the live word.
TEST(GridMesh, RecordViewsTheArraysUnderTheirLiveVersions) {
    GridMesh mesh(4, 3, {2.0f, 3.0f, 4.0f});
    mesh.invalidate(ArrayId::Uvs);
    mesh.setReadOnly(ArrayId::Normals, true);
    const GridMeshJob record = mesh.impl().IssueJobRecord();
    EXPECT_EQ(record.width, 4);
    EXPECT_EQ(record.depth, 3);
    EXPECT_EQ(record.scale.z, 4.0f);
    EXPECT_EQ(record.triangles.data, mesh.triangles().data());
    EXPECT_EQ(record.triangles.length, 36);
    EXPECT_EQ(record.triangles.maxIndex, 35);
    EXPECT_EQ(record.quadFlags.length, 6);
    for (int a = 0; a < kArrayCount; ++a) {
        const auto array = static_cast<ArrayId>(a);
        GridMeshJob copy = record;
        const ArrayView& view = ViewOf(copy, array);
        const uint32_t live = *view.safety.versionCell;
        SCOPED_TRACE(ArrayName(array));
        EXPECT_EQ(view.safety.tag, a);
        EXPECT_EQ(view.minIndex, 0);
        // Views carry the counter only; the quick tests pass unless a flag refuses.
        EXPECT_EQ(static_cast<uint32_t>(view.safety.version), live & kCounterBits);
    }
    EXPECT_EQ(record.uvs.safety.version, 8);
    // The flag is set in the live word, not in the view's version.
    EXPECT_NE(*record.normals.safety.versionCell & kNoWrites, 0u);
    EXPECT_NE(*record.heights.safety.versionCell & kNoWrites, 0u);  // inputs are read-only
    EXPECT_EQ(*record.vertices.safety.versionCell & (kNoWrites | kNoReads), 0u);
}

// Moving a mesh must keep both its data pointer and the address of its version word, which issued
// views point at.
TEST(GridMesh, MovedMeshKeepsItsArraysAndVersionWords) {
    GridMesh mesh(3, 3);
    const float* heights = mesh.heights().data();
    const uint32_t* word = mesh.impl().IssueJobRecord().heights.safety.versionCell;
    GridMesh moved(std::move(mesh));
    EXPECT_EQ(moved.heights().data(), heights);
    EXPECT_EQ(moved.impl().IssueJobRecord().heights.safety.versionCell, word);
}

TEST(DefaultLibraryPath, EnvironmentFirstThenTheBuildTree) {
    // The outer value is saved and put back at the end, so other tests still see the variable as
    // it was.
    const char* outer = std::getenv("GRIDMESH_LIBRARY");
    const std::string saved = outer != nullptr ? outer : "";
    unsetenv("GRIDMESH_LIBRARY");
    const std::string built = DefaultLibraryPath();
    // With the variable unset, the path must name a file that exists in the build tree.
    EXPECT_TRUE(std::filesystem::exists(built)) << built;
    setenv("GRIDMESH_LIBRARY", "/opt/elsewhere/libgridmesh.so", 1);
    EXPECT_EQ(DefaultLibraryPath(), "/opt/elsewhere/libgridmesh.so");
    setenv("GRIDMESH_LIBRARY", "", 1);  // empty counts as unset
    EXPECT_EQ(DefaultLibraryPath(), built);
    if (outer != nullptr) {
        setenv("GRIDMESH_LIBRARY", saved.c_str(), 1);
    } else {
        unsetenv("GRIDMESH_LIBRARY");
    }
}

}  // namespace
}  // namespace gridmesh::host
