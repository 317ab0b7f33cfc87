/*
 * Cuts a raster grid into tiles and reads their heights. It parses tile ranges, places each tile
 * and its apron on the raster, checks grid sizes, and cuts the apron out of a meshed tile in
 * place. WindowReader either reads each window's row parts directly or keeps a strip of whole rows
 * in rows_. The strip drops rows above the current window and reads on below it, so on that path
 * windows must arrive in order of their first row.
 */
#include "tools/tiling.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "tools/inputs/default_terrain.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/tool_error.h"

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
    // Each number must fill its side exactly, so "3x_7" fails the end check; a leading '-' is
    // parsed but then refused by the sign check.
    const auto [firstEnd, firstError] = std::from_chars(begin, begin + split, first);
    const auto [secondEnd, secondError] = std::from_chars(begin + split + 1, end, second);
    return firstError == std::errc() && secondError == std::errc() && firstEnd == begin + split &&
           secondEnd == end && first >= 0 && second >= 0;
}

std::optional<TileRange> ParseTileRange(std::string_view text) {
    // The column span comes before the comma and the row span after: "0-3,2-2" gives columns 0 to
    // 3 of row 2 only.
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
    // Neighbours share a sample because the step is tileSize - 1: with tileSize 5 on a raster 10
    // wide, tiles start at 0, 4 and 8 with widths 5, 5 and 2, the last clipped.
    const int32_t width = std::min(step_ + 1, raster_.width - x);
    const int32_t depth = std::min(step_ + 1, raster_.depth - z);
    return {x, z, width, depth};
}

PixelWindow TileLayout::withApron(int64_t column, int64_t row) const {
    const PixelWindow kept = tile(column, row);
    // Each side grows by one sample but is clamped to the raster: in that layout tile 1 (x 4,
    // width 5) becomes x 3 to 9, width 7, and tile 0 grows only rightwards, to width 6.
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

void CheckSingleRunGridSize(GridSize size, std::string_view source) {
    // The tiled check runs first, so a too-small grid fails with CheckGridSize's plain message;
    // only the other limits CheckGridSize reports get the --tile-size hint.
    CheckTiledGridSize(size, source);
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

MeshView CropApron(const PixelWindow& meshed, const PixelWindow& kept, std::span<Float3> vertices,
                   std::span<Float2> uvs, std::span<Float3> normals, std::span<int32_t> triangles) {
    // For a window from withApron these are 0 at the raster's left or top edge, where no apron was
    // added, and 1 elsewhere.
    const int32_t dx = kept.x - meshed.x, dz = kept.z - meshed.z;
    const int64_t meshedWidth = meshed.width, keptWidth = kept.width;
    // Every sample and cell moves to an index no higher than its own, so a
    // forward pass never overwrites what it has still to read.
    for (int32_t z = 0; z < kept.depth; ++z) {
        for (int32_t x = 0; x < kept.width; ++x) {
            const size_t to = size_t(z * keptWidth + x);
            const size_t from = size_t((z + dz) * meshedWidth + x + dx);
            vertices[to] = vertices[from];
            normals[to] = normals[from];
            uvs[to] = {float(x) / float(kept.width - 1), float(z) / float(kept.depth - 1)};
        }
    }
    const int64_t keptCells = keptWidth - 1, meshedCells = meshedWidth - 1;
    for (int32_t z = 0; z + 1 < kept.depth; ++z) {
        for (int32_t x = 0; x + 1 < kept.width; ++x) {
            int32_t entries[6];
            // Six entries per cell. A cell whose entries are all zero is off and is copied
            // unchanged, since remapping zero with an apron would give an index off the kept grid.
            std::memcpy(entries, &triangles[size_t(6 * ((z + dz) * meshedCells + x + dx))],
                        sizeof entries);
            const bool on = std::any_of(std::begin(entries), std::end(entries),
                                        [](int32_t e) { return e != 0; });
            if (on) {
                for (int32_t& entry : entries) {
                    // The meshed index splits into row and column, shifts by the apron and rejoins
                    // on the kept width: with meshed width 7, kept width 5 and dx = dz = 1, entry
                    // 15 (row 2, column 1) becomes 5.
                    const int64_t row = entry / meshedWidth - dz, column = entry % meshedWidth - dx;
                    entry = int32_t(row * keptWidth + column);
                }
            }
            std::memcpy(&triangles[size_t(6 * (z * keptCells + x))], entries, sizeof entries);
        }
    }
    const GridSize grid{kept.width, kept.depth};
    const size_t samples = size_t(grid.samples());
    return {grid, vertices.first(samples), uvs.first(samples), normals.first(samples),
            triangles.first(size_t(6 * grid.cells()))};
}

WindowReader::WindowReader(HeightmapReader* reader, GridSize grid) : reader_(reader), grid_(grid) {
    if (!reader_) {
        // With no reader, the whole built-in terrain is made here, and nextRow_ at the grid's
        // depth marks every row as already read.
        rows_.resize(size_t(grid.samples()));
        FillDefaultTerrain(grid, rows_);
        rowCount_ = grid.depth;
        nextRow_ = grid.depth;
    }
}

bool WindowReader::readsWindowsAlone() const {
    return reader_ && reader_->readsAnyRow() && !reader_->decodesWholeRows();
}

void WindowReader::read(const PixelWindow& window, std::span<float> heights) {
    // A strip keeps the rows fillNoData reads above the window too.
    readKeeping(window, std::max(window.z - kFillReach, 0), heights);
}

void WindowReader::fillNoData(const PixelWindow& window, std::span<float> heights) {
    const int32_t x0 = std::max(window.x - kFillReach, 0), z0 = std::max(window.z - kFillReach, 0);
    const int32_t x1 = std::min(window.x + window.width + kFillReach, grid_.width);
    const int32_t z1 = std::min(window.z + window.depth + kFillReach, grid_.depth);
    const PixelWindow area{x0, z0, x1 - x0, z1 - z0};
    fillArea_.resize(size_t(area.width) * size_t(area.depth));
    // read already kept rows from max(window.z - kFillReach, 0), which is area.z, so this read
    // never asks for a dropped row.
    readKeeping(area, area.z, fillArea_);
    FillNoData({area.width, area.depth}, fillArea_);
    // The whole window is copied out of the filled area, offset by how far the area reaches left
    // of and above it.
    for (int32_t z = 0; z < window.depth; ++z) {
        const float* row = fillArea_.data() + size_t(window.z - z0 + z) * size_t(area.width) +
                           size_t(window.x - x0);
        std::copy_n(row, size_t(window.width), heights.data() + size_t(z) * size_t(window.width));
    }
}

void WindowReader::readKeeping(const PixelWindow& window, int32_t firstKept,
                               std::span<float> heights) {
    const size_t width = size_t(grid_.width);
    if (readsWindowsAlone()) {
        for (int32_t z = 0; z < window.depth; ++z) {
            reader_->readRowPart(
                window.z + z, window.x,
                heights.subspan(size_t(z) * size_t(window.width), size_t(window.width)));
        }
        return;
    }
    // The strip runs from firstKept to the window's last row, so rows kept above the window for
    // the fill stay held.
    keepRows(firstKept, window.z + window.depth - firstKept);
    for (int32_t z = 0; z < window.depth; ++z) {
        const float* row =
            rows_.data() + size_t(window.z - firstRow_ + z) * width + size_t(window.x);
        std::copy_n(row, size_t(window.width), heights.data() + size_t(z) * size_t(window.width));
    }
}

// Drops the rows above `first`, then reads on until `first + count` rows
// are in: the strip grows to one row of tiles and stays there.
void WindowReader::keepRows(int32_t first, int32_t count) {
    // Dropped rows cannot be read again from a sequential reader, so a first row above the strip
    // is refused.
    if (first < firstRow_) {
        throw ToolError("internal error: tile rows read out of order");
    }
    const size_t width = size_t(grid_.width);
    // dropped is capped at rowCount_ because first may lie past every row held. Example: rows 10
    // to 19 held, nextRow_ 20, first 16, count 12: rows 16 to 19 stay, needed is 12, and rows 20
    // to 27 are read.
    const int32_t dropped = std::min(first - firstRow_, rowCount_);
    std::copy(rows_.begin() + ptrdiff_t(size_t(dropped) * width),
              rows_.begin() + ptrdiff_t(size_t(rowCount_) * width), rows_.begin());
    rowCount_ -= dropped;
    firstRow_ += dropped;
    if (rowCount_ == 0) {
        // Once the strip is empty, a reader of any row jumps straight to first; a sequential
        // reader reads and discards rows until it gets there.
        if (reader_->readsAnyRow()) {
            nextRow_ = std::max(nextRow_, first);
        }
        std::vector<float> skipped(width);
        for (; nextRow_ < first; ++nextRow_) {
            reader_->readRow(skipped);  // rows above a subset of tiles
        }
        firstRow_ = nextRow_;
    }
    const int32_t needed = first + count - firstRow_;
    if (rows_.size() < size_t(needed) * width) {
        rows_.resize(size_t(needed) * width);
    }
    while (rowCount_ < needed) {
        readWholeRow(nextRow_, std::span<float>(rows_).subspan(size_t(rowCount_) * width, width));
        ++rowCount_;
        ++nextRow_;
    }
}

void WindowReader::readWholeRow(int32_t z, std::span<float> row) {
    // A sequential reader ignores z and returns its next row, which matches z only because
    // nextRow_ counts every row read.
    if (reader_->readsAnyRow()) {
        reader_->readRowPart(z, 0, row);
    } else {
        reader_->readRow(row);
    }
}

}  // namespace gridmesh::tool
