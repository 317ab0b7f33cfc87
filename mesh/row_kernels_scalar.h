// The scalar row kernel: the per-access step's arithmetic over a proven
// block, with no tests. It also writes the vector kernels' edge columns and
// the samples left over from their chunks.
#pragma once

#include <cstdint>

#include "mesh/row_block.h"

namespace gridmesh {

// Samples x0 .. x1-1 of `block` (positions, texture coordinates, normals),
// block.x0 <= x0 <= x1 <= block.x1; writes only those samples' elements.
void PlaceRowScalar(const RowBlock& block, int32_t x0, int32_t x1);

}  // namespace gridmesh
