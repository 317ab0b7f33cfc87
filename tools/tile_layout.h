// Cutting a raster into tiles that share their border samples, each meshed
// with a one-sample apron from its neighbours so that its normals are those
// of the whole raster, and the apron cut away again before writing.
//
// Tile column i holds raster columns i*(N-1) to i*(N-1)+N-1 (fewer in the
// last one), and likewise for rows, so neighbouring tiles repeat the column
// or row where they meet. The apron adds one more column or row on each
// side that has a neighbour; at the raster's own edges the job's clamping
// gives the same normals as the single run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/grid_size.h"
#include "tools/inputs/gdal_raster.h"

namespace gridmesh::tool {

// Inclusive ranges of tile columns and rows, as "C0-C1,R0-R1". Counted in
// 64 bits, as every tile count is: a raster within one tile of the 32-bit
// limit on a side would overflow the sums on the way.
struct TileRange {
    int64_t firstColumn = 0, lastColumn = 0, firstRow = 0, lastRow = 0;
    int64_t tiles() const { return (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1); }
};
std::optional<TileRange> ParseTileRange(std::string_view text);

// Parses two whole numbers of at least 0 joined by `separator` ("3_7").
bool ParseNumberPair(std::string_view text, char separator, int64_t& first, int64_t& second);

class TileLayout {
public:
    TileLayout(GridSize raster, int32_t tileSize) : raster_(raster), step_(tileSize - 1) {}

    GridSize raster() const { return raster_; }
    int64_t columns() const { return Count(raster_.width); }
    int64_t rows() const { return Count(raster_.depth); }
    int64_t tiles() const { return columns() * rows(); }
    bool contains(int64_t column, int64_t row) const {
        return column >= 0 && row >= 0 && column < columns() && row < rows();
    }

    // The raster samples tile (column, row) holds, in grid coordinates.
    PixelWindow tile(int64_t column, int64_t row) const;
    // The same grown by the apron: one sample wherever the raster goes on.
    PixelWindow withApron(int64_t column, int64_t row) const;

private:
    int64_t Count(int32_t samples) const { return (int64_t{samples} - 1 + step_ - 1) / step_; }

    GridSize raster_;
    int32_t step_;
};

// "COL_ROW": a tile's name, the numbers without leading zeros.
std::string TileName(int64_t column, int64_t row);
// "tiles/COL_ROW.glb": a tile's file under the output folder.
std::string TileFileName(int64_t column, int64_t row);

}  // namespace gridmesh::tool
