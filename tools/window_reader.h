// Reading the windows of a raster that a tiled run meshes, each grown by
// its apron (see Tiles in gridmesh.h), and filling their nodata as a
// whole-raster fill would.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"

namespace gridmesh::tool {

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

    // Whether windows may come in any order (the source reads any row).
    bool readsWindowsAlone() const;

private:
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
