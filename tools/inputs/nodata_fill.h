// Nodata heights (NaN) become holes, and are then filled so that the
// normals of the valid samples beside a hole are not bent by them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// How far the fill looks for valid heights, in samples along x and z. A
// filled height depends only on the samples within this reach of it, so a
// window read this much wider fills as the whole raster does.
constexpr int32_t kFillReach = 2;
// The height of a nodata sample with no valid height within the reach.
constexpr float kFarFillHeight = 0.0f;

// Turns off every cell with a NaN corner. Returns the number of NaN samples.
int64_t CutNoDataHoles(GridSize grid, std::span<const float> heights, std::span<uint8_t> cellFlags);

// Replaces every NaN height by the inverse-distance-weighted mean (weights
// 1 / (dx^2 + dz^2)) of the valid heights in the (2 kFillReach + 1)^2
// square around it, summed row by row in double and rounded once to float;
// kFarFillHeight where that square holds none. Valid heights are left as
// they are. One pass over the grid; `progress` is told the fraction of rows
// done.
void FillNoData(GridSize grid, std::span<float> heights, const ProgressCallback& progress = {});

// FillNoData for a single run: throws ToolError, naming `source`, when no
// height is valid.
void FillNoDataOrRefuse(GridSize grid, std::span<float> heights, std::string_view source,
                        const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
