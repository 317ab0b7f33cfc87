// The normal map: an RGB PNG with one pixel per grid sample, row z of the
// image holding row z of the grid.
#pragma once

#include <cstdint>
#include <span>

#include "grid_size.h"
#include "mesh_writer.h"
#include "output_file.h"

namespace gridmesh::tool {

// Maps a normal component from [-1, 1] to [0, 255], rounding to nearest;
// anything outside the range (or NaN) is clamped.
uint8_t NormalComponentToByte(float component);

// Writes `normals` (grid.samples() of them) as an 8-bit RGB PNG, converting
// one row at a time. Throws ToolError when the file cannot be written.
void WriteNormalMap(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                    const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
