/*
 * Sets per-cell on/off flags, (width - 1) x (depth - 1) bytes row by row, from a grey mask image
 * or from a height threshold. ApplyHoleMask opens the mask with a size check that accepts only the
 * cell grid or the sample grid. It then reads the mask row by row with the matching helper, which
 * writes every flag. ApplyHolesBelow works on heights already in memory and can only clear flags,
 * never set them.
 */
#include "tools/inputs/hole_mask.h"

#include <cassert>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/inputs/heightmap_reader.h"

namespace gridmesh::tool {
namespace {

void ReadCellMask(HeightmapReader& mask, GridSize grid, std::span<uint8_t> cellFlags) {
    // Example: a 5 x 4 sample grid has 4 cells per row and 3 cell rows, so the mask is 4 x 3.
    const size_t cellsPerRow = size_t(grid.width - 1);
    std::vector<float> row(cellsPerRow);
    // Runs depth - 1 times, one mask row per cell row, which is exactly the mask's height.
    for (int32_t z = 0; z + 1 < grid.depth; ++z) {
        mask.readRow(row);
        uint8_t* flags = cellFlags.data() + size_t(z) * cellsPerRow;
        for (size_t x = 0; x < cellsPerRow; ++x) {
            flags[x] = row[x] != 0.0f ? 1 : 0;
        }
    }
}

// Keeps two sample rows: a cell needs the row of its top and bottom corners.
void ReadSampleMask(HeightmapReader& mask, GridSize grid, std::span<uint8_t> cellFlags) {
    const size_t width = size_t(grid.width), cellsPerRow = width - 1;
    std::vector<float> upper(width), lower(width);
    // The first row is read before the loop, so each pass reads one new row. That makes depth
    // reads in all, the mask's full height.
    mask.readRow(upper);
    for (int32_t z = 0; z + 1 < grid.depth; ++z) {
        mask.readRow(lower);
        uint8_t* flags = cellFlags.data() + size_t(z) * cellsPerRow;
        for (size_t x = 0; x < cellsPerRow; ++x) {
            const bool on = upper[x] != 0.0f && upper[x + 1] != 0.0f && lower[x] != 0.0f &&
                            lower[x + 1] != 0.0f;
            flags[x] = on ? 1 : 0;
        }
        // The row just read becomes the upper row of the next cell row without a copy.
        upper.swap(lower);
    }
}

}  // namespace

void ApplyHoleMask(const std::string& path, GridSize grid, std::span<uint8_t> cellFlags) {
    // Precondition: one flag per cell.
    assert(cellFlags.size() == size_t(grid.cells()));
    const GridSize cellGrid{grid.width - 1, grid.depth - 1};
    // Checked from the mask's header, before the reader allocates a row.
    const auto requireMaskSize = [&](GridSize size, std::string_view) {
        if (size == cellGrid || size == grid) {
            return;
        }
        throw ToolError(path + ": the hole mask is " + FormatGridSize(size) + "; a " +
                        FormatGridSize(grid) + " grid needs a mask of " + FormatGridSize(cellGrid) +
                        " (one pixel per cell) or " + FormatGridSize(grid) + " (one per sample)");
    };
    auto mask = HeightmapReader::Open(path, std::nullopt, requireMaskSize);
    // cellGrid can never equal grid, since the widths differ by one, so the size alone picks the
    // helper.
    if (mask->size() == cellGrid) {
        ReadCellMask(*mask, grid, cellFlags);
    } else {
        ReadSampleMask(*mask, grid, cellFlags);
    }
}

int64_t ApplyHolesBelow(float threshold, GridSize grid, std::span<const float> heights,
                        std::span<uint8_t> cellFlags) {
    assert(heights.size() == size_t(grid.samples()) && cellFlags.size() == size_t(grid.cells()));
    const size_t width = size_t(grid.width), cellsPerRow = width - 1;
    int64_t turnedOff = 0;
    for (size_t z = 0; z + 1 < size_t(grid.depth); ++z) {
        const float* upper = heights.data() + z * width;
        const float* lower = upper + width;
        uint8_t* flags = cellFlags.data() + z * cellsPerRow;
        for (size_t x = 0; x < cellsPerRow; ++x) {
            // A NaN corner never counts as below the threshold, because comparisons with NaN are
            // false. Example: a threshold of 0.1 with one corner at 0.05 turns the cell off.
            const bool nodata = upper[x] < threshold || upper[x + 1] < threshold ||
                                lower[x] < threshold || lower[x + 1] < threshold;
            // Only cells still on are counted, so a cell already off is not counted again.
            if (nodata && flags[x] != 0) {
                flags[x] = 0;
                ++turnedOff;
            }
        }
    }
    return turnedOff;
}

}  // namespace gridmesh::tool
