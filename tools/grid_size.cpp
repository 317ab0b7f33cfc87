/*
 * Parses, formats and checks grid sizes, throwing ToolError messages that name the source.
 * CheckGridSize holds every limit; the single-run check adds a tiling hint to its messages, and
 * the tiled check keeps only the lower bound.
 */
#include "tools/gridmesh.h"

#include <charconv>
#include <limits>

namespace gridmesh::tool {

void CheckGridSize(GridSize size, std::string_view source) {
    const std::string where(source);
    if (size.width < 2 || size.depth < 2) {
        throw ToolError(where + ": the grid is " + FormatGridSize(size) +
                        "; width and depth must both be at least 2 to make a cell");
    }
    // The counts are int64_t, so neither product overflows before the comparison. For example,
    // 18920x18920 has 357,966,400 samples, which pass, but 6 * 18919^2 = 2,147,571,366 entries,
    // which throw.
    constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();
    if (size.samples() > kMaxIndex) {
        throw ToolError(where + ": the " + FormatGridSize(size) + " grid has " +
                        std::to_string(size.samples()) + " samples, more than the " +
                        std::to_string(kMaxIndex) + " job indices a run can address");
    }
    if (6 * size.cells() > kMaxIndex) {
        throw ToolError(where + ": the " + FormatGridSize(size) + " grid needs " +
                        std::to_string(6 * size.cells()) + " triangle entries, more than the " +
                        std::to_string(kMaxIndex) + " a run can address");
    }
}

std::optional<GridSize> ParseGridSize(std::string_view text) {
    const auto cross = text.find_first_of("xX");
    if (cross == std::string_view::npos) {
        return std::nullopt;
    }
    GridSize size;
    const char* begin = text.data();
    const char* mid = begin + cross;
    const char* end = begin + text.size();
    auto [wEnd, wErr] = std::from_chars(begin, mid, size.width);
    auto [dEnd, dErr] = std::from_chars(mid + 1, end, size.depth);
    // Each number must fill its whole side of the first 'x' or 'X': "12x" leaves an empty depth,
    // and "4x4x4" stops depth at the second 'x'.
    if (wErr != std::errc() || dErr != std::errc() || wEnd != mid || dEnd != end) {
        return std::nullopt;
    }
    // from_chars accepts a leading '-', so negative numbers parse and are refused here, along with
    // zero.
    if (size.width <= 0 || size.depth <= 0) {
        return std::nullopt;
    }
    return size;
}

std::string FormatGridSize(GridSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.depth);
}

void CheckSingleRunGridSize(GridSize size, std::string_view source) {
    CheckTiledGridSize(size, source);
    // Too-small grids have already thrown above without the hint, so only the index limits reach
    // this catch.
    try {
        CheckGridSize(size, source);
    } catch (const ToolError& error) {
        throw ToolError(std::string(error.what()) +
                        "; mesh it in tiles instead, e.g. --tile-size " +
                        std::to_string(kSuggestedTileSize) + " -o FOLDER");
    }
}

void CheckTiledGridSize(GridSize size, std::string_view source) {
    if (size.width < 2 || size.depth < 2) {
        CheckGridSize(size, source);  // its message for too small
    }
}

}  // namespace gridmesh::tool
