// The built-in terrain, and cell flags from hole masks and nodata heights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/inputs/default_terrain.h"
#include "tools/inputs/hole_mask.h"

namespace gridmesh::tool {
namespace {

using testing::PgmBytes;
using testing::ScratchDir;
using testing::WriteBytes;

TEST(DefaultTerrain, IsDeterministicAndSpansTheUnitRange) {
    const GridSize size = kDefaultTerrainSize;
    // The second buffer starts at -1, so any sample the fill leaves untouched makes the two runs
    // differ in the byte comparison.
    std::vector<float> first(size_t(size.samples())), second(first.size(), -1.0f);
    FillDefaultTerrain(size, first);
    FillDefaultTerrain(size, second);
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);

    // Lowest exactly 0 and highest exactly 1: the terrain is rescaled to fill the unit range.
    const auto [low, high] = std::minmax_element(first.begin(), first.end());
    EXPECT_EQ(*low, 0.0f);
    EXPECT_EQ(*high, 1.0f);
    // Relief, not noise: neighbouring samples differ far less than the range.
    double meanStep = 0.0;
    for (size_t i = 1; i < first.size(); ++i) {
        meanStep += std::fabs(first[i] - first[i - 1]);
    }
    // The mean absolute difference between neighbours in storage order, row wraps included, over
    // the size - 1 pairs.
    meanStep /= double(first.size() - 1);
    EXPECT_GT(meanStep, 0.0005);
    EXPECT_LT(meanStep, 0.02);
}

// One flag per cell, all on, so each test sees only what the mask or threshold turns off.
std::vector<uint8_t> AllOn(GridSize grid) { return std::vector<uint8_t>(size_t(grid.cells()), 1); }

TEST(HoleMask, OnePixelPerCellSetsEachFlag) {
    ScratchDir dir;
    const GridSize grid{4, 3};  // 3 x 2 cells
    // Pixels match cells, 3 x 2: a zero pixel turns its cell off, and any other level (1, 255, 7)
    // keeps it on.
    WriteBytes(dir.file("cells.pgm"), PgmBytes(3, 2, 255, {0, 1, 255, 7, 0, 0}));
    std::vector<uint8_t> flags = AllOn(grid);
    ApplyHoleMask(dir.file("cells.pgm"), grid, flags);
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, 1, 1, 1, 0, 0}));
}

TEST(HoleMask, OnePixelPerSampleKeepsCellsWithAllFourCornersOn) {
    ScratchDir dir;
    const GridSize grid{4, 3};
    // Sample (1, 1) off takes the four cells around it; sample (3, 0) off
    // takes cell (2, 0). Only cell (2, 1) has four corners on.
    testing::WriteGreyPng(dir.file("samples.png"), 4, 3, 16,
                          {9, 9, 9, 0,  //
                           9, 0, 9, 9,  //
                           9, 9, 9, 9});
    std::vector<uint8_t> flags = AllOn(grid);
    ApplyHoleMask(dir.file("samples.png"), grid, flags);
    // Flags run row by row over cells, so index 5 is cell (2, 1).
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1}));
}

TEST(HoleMask, OtherSizesAreRefusedNamingBothAccepted) {
    ScratchDir dir;
    // 2 x 2 matches neither the 3 x 2 cells nor the 4 x 3 samples, so ApplyHoleMask throws
    // ToolError.
    WriteBytes(dir.file("wrong.pgm"), PgmBytes(2, 2, 255, {1, 1, 1, 1}));
    std::vector<uint8_t> flags = AllOn({4, 3});
    try {
        ApplyHoleMask(dir.file("wrong.pgm"), {4, 3}, flags);
        ADD_FAILURE() << "accepted";
    } catch (const ToolError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("the hole mask is 2x2; a 4x3 grid needs a mask of 3x2 (one pixel "
                            "per cell) or 4x3 (one per sample)"),
                  std::string::npos)
            << error.what();
    }
}

TEST(HolesBelow, AnyCornerBelowTheThresholdTurnsTheCellOff) {
    const GridSize grid{4, 3};
    const std::vector<float> heights = {0.5f, 0.5f, 0.5f, 0.5f,  //
                                        0.5f, 0.5f, 0.5f, 0.5f,  //
                                        0.5f, 0.2f, 0.5f, -9999};
    // Cell 2 starts off; it stays off and is never counted.
    std::vector<uint8_t> flags = {1, 1, 0, 1, 1, 1};
    // 0.2 equals the threshold: not below, so it keeps its cells.
    EXPECT_EQ(ApplyHolesBelow(0.2f, grid, heights, flags), 1);
    EXPECT_EQ(flags, (std::vector<uint8_t>{1, 1, 0, 1, 1, 0}));
    // At 0.3 the 0.2 at sample (1, 2) takes cells 3 and 4; cell 5 is already off and is not
    // counted again, so the count is 2.
    EXPECT_EQ(ApplyHolesBelow(0.3f, grid, heights, flags), 2);
    EXPECT_EQ(flags, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace gridmesh::tool
