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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/grid_size.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {

// The largest --tile-size whose tile, apron included, fits one run:
// 6 * (N + 1)^2 triangle entries stay within the signed 32-bit range.
constexpr int32_t kMaxTileSize = 18917;
// The size suggested for rasters beyond one run: about 1 GB of arrays a tile.
constexpr int32_t kSuggestedTileSize = 4097;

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

// Size check for rasters meshed in one run: CheckGridSize, with a pointer to
// --tile-size when only the run's limits are in the way.
void CheckSingleRunGridSize(GridSize size, std::string_view source);
// Size check for tiled rasters: at least one cell; no upper limit.
void CheckTiledGridSize(GridSize size, std::string_view source);

// Cuts the apron away from a tile's job output, in place. `meshed` is the
// apron-grown window the job ran on, `kept` the tile inside it. Vertices and
// normals of kept samples move to the front in sample order, texture
// coordinates are those of the kept grid (0 to 1 across the tile), and the
// triangles of kept cells are rewritten to the kept vertices (off cells stay
// zero). Returns the view of the kept mesh.
MeshView CropApron(const PixelWindow& meshed, const PixelWindow& kept, std::span<Float3> vertices,
                   std::span<Float2> uvs, std::span<Float3> normals, std::span<int32_t> triangles);

// Reads any window of a raster's grid. Readers that read any row (GDAL
// rasters, raw files on disk) read the window alone, unless reading part of
// a row decodes all of it (compressed strips as wide as the raster); the
// built-in terrain is made once (it is small); the others (those strips,
// PNG, PGM, pipes) keep a strip of the rows the current row of tiles needs,
// fill reach included, so windows must come in order of their first row.
class WindowReader {
public:
    // `reader` null: the built-in terrain of `grid`'s size.
    WindowReader(HeightmapReader* reader, GridSize grid);
    void read(const PixelWindow& window, std::span<float> heights);
    // Fills the NaN heights of `window`, already read into `heights`, with
    // exactly the heights FillNoData gives them over the whole raster: it
    // reads the window grown by kFillReach (within the raster) and fills that.
    void fillNoData(const PixelWindow& window, std::span<float> heights);

private:
    bool readsWindowsAlone() const;
    void readKeeping(const PixelWindow& window, int32_t firstKept, std::span<float> heights);
    void keepRows(int32_t first, int32_t count);
    void readWholeRow(int32_t z, std::span<float> row);

    HeightmapReader* reader_;
    GridSize grid_;
    std::vector<float> rows_;  // rows firstRow_ ... firstRow_ + rowCount_ - 1
    int32_t firstRow_ = 0, rowCount_ = 0, nextRow_ = 0;
    std::vector<float> fillArea_;  // a window grown by the fill's reach
};

}  // namespace gridmesh::tool
