// Images computed from the heights around each sample (hillshade, slope),
// one pixel per grid sample, written as a PNG or a GeoTIFF by the target's
// extension. A georeferenced PNG gets a world file (.pgw) and an .aux.xml
// with the CRS beside it; a GeoTIFF carries both itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

// The heights a run meshed, with its cell flags and scale.
struct HeightField {
    GridSize grid;
    std::span<const float> heights;      // grid.samples(), as read (before the scale)
    std::span<const uint8_t> cellFlags;  // (width - 1) x (depth - 1), non-zero = on
    host::Float3 scale;                  // x: units per column, y: heights, z: units per row
    bool allCellsOn = false;             // set when known: no sample is then a hole
};

// A sample no kept cell touches has no surface: it is a hole in the images.
bool IsHoleSample(const HeightField& field, int32_t x, int32_t z);

// True when any sample of `window` (the whole grid without it) is a hole.
bool AnyHoleSample(const HeightField& field, const PixelWindow& window);

// The 3 x 3 heights around sample (x, z), row by row from the north-west,
// built as gdaldem does with -compute_edges: beyond the grid's edge a
// height is extrapolated linearly from the two inside it (2a - b; along the
// first and last rows, columns are clamped instead), and a hole (or a value
// extrapolated from one) takes the centre's height. nullopt when the centre
// is a hole.
std::optional<std::array<float, 9>> WindowAround(const HeightField& field, int32_t x, int32_t z);

// Where an image's pixels lie: a north-up geotransform and the CRS (WKT,
// may be empty).
struct ImagePlacement {
    std::array<double, 6> geoTransform{};
    std::string crsWkt;
};

// The placement of the grid samples from (column, row) on, one pixel each.
ImagePlacement PlacementOf(const Georeference& geo, int32_t column = 0, int32_t row = 0);

enum class ImageKind { Png, GeoTiff };

// GeoTIFF for .tif and .tiff, PNG otherwise.
ImageKind ImageKindFor(const std::string& path);

// One band of values per sample; NaN marks a hole.
struct TerrainImage {
    GridSize grid;
    bool floatValues = false;  // GeoTIFF Float32 (else Byte)
    double noData = 0;         // the GeoTIFF's nodata value for holes
    bool hasHoles = false;     // a PNG gets an alpha channel only then
    // A PNG's 8-bit grey level of a value.
    std::function<uint8_t(float)> toGrey;
    // Fills row z with grid.width values.
    std::function<void(int32_t z, float* row)> fillRow;
};

// Writes `image` as a PNG (grey, plus alpha 0 at holes when it has any) or a
// GeoTIFF (nodata at holes), placed when `placement` is given. Returns the
// sidecar files of a placed PNG, to be committed with it. Throws ToolError
// when a file cannot be written.
std::vector<std::unique_ptr<OutputFile>> WriteTerrainImage(const TerrainImage& image,
                                                           OutputFile& out,
                                                           const ImagePlacement* placement,
                                                           const ProgressCallback& progress = {});

// The world file and .aux.xml of a PNG written by other means (the normal
// map), when `placement` is given and the PNG is a regular file.
std::vector<std::unique_ptr<OutputFile>> PngSidecars(const OutputFile& png,
                                                     const ImagePlacement* placement);

// The world file of a placed PNG: its path (x.png -> x.pgw) and its six
// lines (cell sizes, then the centre of the upper-left pixel).
std::string WorldFilePath(const std::string& pngPath);
std::string WorldFileText(const ImagePlacement& placement);

}  // namespace gridmesh::tool
