/*
 * Parses tile ranges and number pairs from option text, gives the raster window a tile holds with
 * and without its apron, and names tiles and their files. ParseTileRange splits at the first comma
 * and passes each half to ParseSpan, which relies on ParseNumberPair.
 */
#include "tools/gridmesh.h"

#include <algorithm>
#include <charconv>

namespace gridmesh::tool {
namespace {

// "A-B", both whole numbers, A <= B.
bool ParseSpan(std::string_view text, int64_t& first, int64_t& last) {
    return ParseNumberPair(text, '-', first, last) && first <= last;
}

}  // namespace

bool ParseNumberPair(std::string_view text, char separator, int64_t& first, int64_t& second) {
    const auto split = text.find(separator);
    if (split == std::string_view::npos) {
        return false;
    }
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Each number must run exactly to the separator or to the end, so "3_7x", "_7" and "3_7_8" all
    // fail; from_chars accepts a leading minus, which the final check rejects.
    const auto [firstEnd, firstError] = std::from_chars(begin, begin + split, first);
    const auto [secondEnd, secondError] = std::from_chars(begin + split + 1, end, second);
    return firstError == std::errc() && secondError == std::errc() && firstEnd == begin + split &&
           secondEnd == end && first >= 0 && second >= 0;
}

std::optional<TileRange> ParseTileRange(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    TileRange range;
    if (!ParseSpan(text.substr(0, comma), range.firstColumn, range.lastColumn) ||
        !ParseSpan(text.substr(comma + 1), range.firstRow, range.lastRow)) {
        return std::nullopt;
    }
    return range;
}

PixelWindow TileLayout::tile(int64_t column, int64_t row) const {
    // Within the layout each first sample is a raster column or row.
    const auto x = int32_t(column * step_), z = int32_t(row * step_);
    // The last column or row may be shorter: with a step of 255 and a width of 600, tile 2 starts
    // at 510 and holds min(256, 90) = 90 samples.
    const int32_t width = std::min(step_ + 1, raster_.width - x);
    const int32_t depth = std::min(step_ + 1, raster_.depth - z);
    return {x, z, width, depth};
}

PixelWindow TileLayout::withApron(int64_t column, int64_t row) const {
    const PixelWindow kept = tile(column, row);
    // Clamped to the raster, so a tile at an edge grows only on the sides with a neighbour; kept.x
    // + kept.width is one past the tile's last sample.
    const int32_t x0 = std::max(kept.x - 1, 0), z0 = std::max(kept.z - 1, 0);
    const int32_t x1 = std::min(kept.x + kept.width, raster_.width - 1);
    const int32_t z1 = std::min(kept.z + kept.depth, raster_.depth - 1);
    return {x0, z0, x1 - x0 + 1, z1 - z0 + 1};
}

std::string TileName(int64_t column, int64_t row) {
    return std::to_string(column) + "_" + std::to_string(row);
}

std::string TileFileName(int64_t column, int64_t row) {
    return "tiles/" + TileName(column, row) + ".glb";
}

}  // namespace gridmesh::tool
