// Hillshade and slope images: one pixel per grid sample, computed from the
// heights around it as gdaldem hillshade -compute_edges and gdaldem slope
// -compute_edges do (Horn's 3 x 3 gradient), so the two can be compared.
#pragma once

#include <array>
#include <cstdint>

#include "tools/outputs/terrain_image.h"

namespace gridmesh::tool {

struct ShadeOptions {
    Sun sun;
    // gdaldem's -multidirectional: light from 225, 270, 315 and 360 degrees
    // at the sun's altitude, each weighted by how square the slope faces it.
    bool multidirectional = false;
};

// The gradient of a 3 x 3 window of heights (row by row from the north-west)
// by Horn's method, in height units per unit of distance, times 8: east is
// x, north is y, both as gdaldem's hillshade has them (x = west - east).
struct Gradient {
    double x = 0, y = 0;
};
Gradient HornGradient(const std::array<float, 9>& w, double cellX, double cellZ);

// The shade of a window as gdaldem computes it before rounding: 1 + 254 c,
// with c the cosine between the surface's normal and the light; 1 in shadow.
// `heightScale` multiplies the heights (gdaldem's -z).
double ShadeValue(const std::array<float, 9>& window, double cellX, double cellZ,
                  double heightScale, const ShadeOptions& options);

// The slope of a window in degrees, as gdaldem slope computes it.
float SlopeDegrees(const std::array<float, 9>& window, double cellX, double cellZ,
                   double heightScale);

// The part of a height field an image covers: the whole grid, or (for a
// tile) the window of it kept, with the apron around it read for the edges.
struct ImageArea {
    const HeightField& field;
    PixelWindow window;
    const ImagePlacement* placement = nullptr;  // null: not georeferenced
};

// The hillshade's rows: fills row z of the area's window with its grey
// levels (1 to 255, as floats), NaN at holes.
std::function<void(int32_t z, float* row)> HillshadeRows(const ImageArea& area,
                                                         const ShadeOptions& options);

// Writes the hillshade: grey levels 1 to 255 (the shade rounded), 0 at holes
// (nodata in a GeoTIFF, transparent in a PNG). Returns the sidecar files of a
// placed PNG, to be committed with it.
std::vector<std::unique_ptr<OutputFile>> WriteHillshade(const ImageArea& area,
                                                        const ShadeOptions& options,
                                                        OutputFile& out,
                                                        const ProgressCallback& progress = {});

// Writes the slope in degrees: a Float32 GeoTIFF (nodata -9999, gdaldem's)
// or a PNG of whole degrees, 0 to 90 (transparent at holes).
std::vector<std::unique_ptr<OutputFile>> WriteSlope(const ImageArea& area, OutputFile& out,
                                                    const ProgressCallback& progress = {});

// The window covering a whole grid.
PixelWindow WholeGrid(GridSize grid);

}  // namespace gridmesh::tool
