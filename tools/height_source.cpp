/*
 * Opens the run's height input, derives the mesh scale from it, and reads its heights for a single
 * run. OpenHeightSource picks the input: none for the built-in terrain, a GDAL mosaic, a GDAL
 * raster for grey heights, or else the format's own heightmap reader. It returns that reader with
 * the grid, a display name and any georeference. ScaleFor and WholeRasterReading both take that
 * HeightSource. The reading holds it by reference, so the source must outlive the reading.
 */
#include "tools/height_source.h"

#include <utility>

#include "tools/inputs/default_terrain.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/georeference.h"
#include "tools/inputs/nodata_fill.h"

namespace gridmesh::tool {

HeightSource OpenHeightSource(const Options& options) {
    // A tiled run checks the header against the tile limits instead of one run's, so a grid too
    // large for a single run still opens when a tile size is given.
    const SizeCheck check = options.tileSize ? CheckTiledGridSize : CheckSingleRunGridSize;
    if (options.input.empty()) {
        return {nullptr, kDefaultTerrainSize, "built-in terrain", std::nullopt};
    }
    // A mosaic wins over the input's own format whenever any mosaic path is given; its name counts
    // the paths, so three give "mosaic of 3 rasters".
    if (!options.mosaic.empty()) {
        auto raster = GdalRaster::OpenMosaic(options.mosaic, options.raster, check);
        // Grid and georeference are taken here, before raster is moved into the result, after
        // which it is null.
        const GridSize grid = raster->size();
        std::optional<Georeference> geo = raster->georeference();
        return {std::move(raster), grid,
                "mosaic of " + std::to_string(options.mosaic.size()) + " rasters", std::move(geo)};
    }
    // An RGB-encoded PNG is decoded by its own reader, georeferenced or not.
    if (options.encoding == HeightEncoding::Grey && ReadsThroughGdal(options.input)) {
        auto raster = GdalRaster::Open(options.input, options.raster, check);
        const GridSize grid = raster->size();
        std::optional<Georeference> geo = raster->georeference();
        return {std::move(raster), grid, options.input, std::move(geo)};
    }
    // RGB-encoded input, and anything GDAL does not read, goes to the heightmap reader with
    // options.size; no georeference is kept.
    auto reader = HeightmapReader::Open(options.input, options.size, check, options.encoding);
    const GridSize grid = reader->size();
    return {std::move(reader), grid, options.input, std::nullopt};
}

host::Float3 ScaleFor(const Options& options, const HeightSource& source) {
    // floats is false for the built-in terrain, which has no reader.
    const bool floats = source.reader && source.reader->storesFloats();
    std::optional<host::Float3> scale = options.scale;
    // An explicit scale wins over the true scale; with a scale of 1,2,1 and a z-factor of 3, the
    // result is 1,6,1.
    if (!scale && source.georeference) {
        scale = TrueScale(*source.georeference);
    }
    host::Float3 result = scale.value_or(DefaultScale(source.grid, floats));
    if (options.zFactor) {
        result.y *= *options.zFactor;
    }
    return result;
}

// The window is the whole raster: a reader that reads rows in file order
// alone reads each row straight into the heights.
void WholeRasterReading::read(const PixelWindow& window, std::span<float> heights,
                              const ProgressCallback& progress) {
    const GridSize grid{window.width, window.depth};
    // Without a reader, the built-in terrain fills the whole window at once, and no progress is
    // reported.
    if (!source_.reader) {
        FillDefaultTerrain(grid, heights);
        return;
    }
    const size_t width = size_t(grid.width);
    for (int32_t z = 0; z < grid.depth; ++z) {
        // readRow takes no row index, so rows arrive in file order; row z lands at z*width, so
        // heights must hold width*depth floats, and width 4 puts row 2 at offset 8.
        source_.reader->readRow(heights.subspan(size_t(z) * width, width));
        if (progress) {
            // Progress is the fraction of rows done, so the last row reports exactly 1.
            progress(double(z + 1) / grid.depth);
        }
    }
}

void WholeRasterReading::fillNoData(const PixelWindow& window, std::span<float> heights,
                                    const ProgressCallback& progress) {
    FillNoDataOrRefuse({window.width, window.depth}, heights, source_.name, progress);
}

}  // namespace gridmesh::tool
