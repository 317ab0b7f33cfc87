// The heights a run reads: a file opened with the reader its format needs
// (a GDAL raster, a mosaic of them, a PNG, PGM or raw file), or the
// built-in terrain, and the scale the mesh gets.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/options.h"
#include "tools/pipeline.h"

namespace gridmesh::tool {

struct HeightSource {
    std::unique_ptr<HeightmapReader> reader;  // null for the built-in terrain
    GridSize grid;
    std::string name;
    std::optional<Georeference> georeference;  // a georeferenced GDAL raster's
};

// Opens the input the options name. The grid limits are checked from the
// file's header, before the reader or the mesh allocates anything for the
// grid (the built-in terrain's size is fixed and within them); a tiled run
// meets one run's limits tile by tile.
HeightSource OpenHeightSource(const Options& options);

// --scale, else true scale for a georeferenced raster, else the default;
// --z-factor then exaggerates the heights.
host::Float3 ScaleFor(const Options& options, const HeightSource& source);

// A single run's reading: the whole raster, row by row in file order, and
// the fill over all of it, which refuses a raster without a valid height.
class WholeRasterReading final : public HeightReading {
public:
    explicit WholeRasterReading(HeightSource& source) : source_(source) {}

    void read(const PixelWindow& window, std::span<float> heights,
              const ProgressCallback& progress) override;
    void fillNoData(const PixelWindow& window, std::span<float> heights,
                    const ProgressCallback& progress) override;

private:
    HeightSource& source_;
};

}  // namespace gridmesh::tool
