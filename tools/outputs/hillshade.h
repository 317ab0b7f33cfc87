// A hillshade: one 8-bit grey pixel per grid sample, lit by a distant sun,
// with the grey levels of gdaldem hillshade so the two can be compared.
#pragma once

#include <cstdint>
#include <span>

#include "tools/grid_size.h"
#include "tools/mesh_view.h"
#include "tools/outputs/output_file.h"
#include "tools/progress.h"

namespace gridmesh::tool {

struct Sun {
    double azimuth = 315.0;  // degrees clockwise from north
    double altitude = 45.0;  // degrees above the horizon
};

// The grey level of a sample with unit normal `n` (x east, y up, z south):
// with L the unit vector towards the sun, c = n . L; 1 where c <= 0 (in
// shadow), else 1 + 254 c rounded; 0 is left for nodata, as gdaldem does.
uint8_t HillshadeLevel(Float3 n, const Sun& sun);

// Writes the hillshade of `normals` (grid.samples() of them) as a grey PNG.
void WriteHillshade(GridSize grid, std::span<const Float3> normals, const Sun& sun, OutputFile& out,
                    const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
