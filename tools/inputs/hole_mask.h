// Cell flags from a hole mask image or a nodata height.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Sets each cell's flag from a grey mask image (PNG or PGM), non-zero = on.
// The mask is either (width - 1) x (depth - 1) pixels, one per cell, or
// width x depth, one per sample: then a cell is on only when all four of its
// corners are. Throws ToolError for a mask of any other size or a bad file.
void ApplyHoleMask(const std::string& path, GridSize grid, std::span<uint8_t> cellFlags);

// Turns a cell off when any of its four corner heights is below `threshold`.
// Returns the number of cells turned off.
int64_t ApplyHolesBelow(float threshold, GridSize grid, std::span<const float> heights,
                        std::span<uint8_t> cellFlags);

}  // namespace gridmesh::tool
