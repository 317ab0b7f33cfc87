/*
 * Serves windows of heights from a raster for tiled meshing, either by asking the reader for each
 * row part directly or by copying from a strip of whole rows kept in rows_. read and fillNoData
 * both go through readKeeping; fillNoData reads a wider area, fills its NaNs, then copies the
 * window back out. On the strip path keepRows only moves the strip downward, so windows must
 * arrive in order of their first kept row.
 */
#include "tools/window_reader.h"

#include <algorithm>

#include "tools/gridmesh.h"
#include "tools/inputs/default_terrain.h"
#include "tools/inputs/nodata_fill.h"

namespace gridmesh::tool {

WindowReader::WindowReader(HeightmapReader* reader, GridSize grid) : reader_(reader), grid_(grid) {
    if (!reader_) {
        rows_.resize(size_t(grid.samples()));
        FillDefaultTerrain(grid, rows_);
        // Marking every row as already kept and read leaves keepRows nothing to read, since
        // reader_ is null here.
        rowCount_ = grid.depth;
        nextRow_ = grid.depth;
    }
}

bool WindowReader::readsWindowsAlone() const {
    // Readers that can only read rows in sequence, or that decode a whole row to return part of
    // it, use the strip instead.
    return reader_ && reader_->readsAnyRow() && !reader_->decodesWholeRows();
}

void WindowReader::read(const PixelWindow& window, std::span<float> heights) {
    // A strip keeps the rows fillNoData reads above the window too.
    readKeeping(window, std::max(window.z - kFillReach, 0), heights);
}

void WindowReader::fillNoData(const PixelWindow& window, std::span<float> heights) {
    // Near an edge the reach is clamped, e.g. a window at x 0 gets x0 0, so the window's offset
    // inside the area can be smaller than kFillReach.
    const int32_t x0 = std::max(window.x - kFillReach, 0), z0 = std::max(window.z - kFillReach, 0);
    const int32_t x1 = std::min(window.x + window.width + kFillReach, grid_.width);
    const int32_t z1 = std::min(window.z + window.depth + kFillReach, grid_.depth);
    const PixelWindow area{x0, z0, x1 - x0, z1 - z0};
    fillArea_.resize(size_t(area.width) * size_t(area.depth));
    // The area already includes the rows above the window, so it keeps from its own first row.
    readKeeping(area, area.z, fillArea_);
    FillNoData({area.width, area.depth}, fillArea_);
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
    // Keeping from firstKept rather than window.z leaves the rows above the window in the strip
    // for a later fillNoData.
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
    if (first < firstRow_) {
        throw ToolError("internal error: tile rows read out of order");
    }
    const size_t width = size_t(grid_.width);
    // Clamped to rowCount_ because first may lie past every kept row, which empties the strip.
    const int32_t dropped = std::min(first - firstRow_, rowCount_);
    std::copy(rows_.begin() + ptrdiff_t(size_t(dropped) * width),
              rows_.begin() + ptrdiff_t(size_t(rowCount_) * width), rows_.begin());
    rowCount_ -= dropped;
    firstRow_ += dropped;
    if (rowCount_ == 0) {
        if (reader_->readsAnyRow()) {
            // Readers that read any row jump straight to first; sequential readers must read and
            // discard each row up to first below.
            nextRow_ = std::max(nextRow_, first);
        }
        std::vector<float> skipped(width);
        for (; nextRow_ < first; ++nextRow_) {
            reader_->readRow(skipped);  // rows above a subset of tiles
        }
        firstRow_ = nextRow_;
    }
    // Counted from firstRow_, which may now be below first if no rows were dropped.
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
    // Sequential readers return the next row, which is row z because nextRow_ is advanced with
    // every read.
    if (reader_->readsAnyRow()) {
        reader_->readRowPart(z, 0, row);
    } else {
        reader_->readRow(row);
    }
}

}  // namespace gridmesh::tool
