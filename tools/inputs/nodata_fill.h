// Nodata heights (NaN) become holes, and are then filled so that the
// normals of the valid samples beside a hole are not bent by them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/grid_size.h"

namespace gridmesh::tool {

// Turns off every cell with a NaN corner. Returns the number of NaN samples.
int64_t CutNoDataHoles(GridSize grid, std::span<const float> heights, std::span<uint8_t> cellFlags);

// Replaces every NaN height by GDAL's inverse-distance-weighted fill from the
// nearest valid samples in each direction (GDALFillNodata, no smoothing, no
// search limit); valid heights are left as they are. Throws ToolError,
// naming `source`, when no height is valid.
void FillNoData(GridSize grid, std::span<float> heights, std::string_view source);

}  // namespace gridmesh::tool
