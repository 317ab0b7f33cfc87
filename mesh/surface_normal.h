// The checked surface normal the vertex step writes; the row kernels repeat
// its arithmetic (mesh/normal_arithmetic.h) without the checks.
#pragma once

#include <cstdint>

#include "safety/array_view.h"

namespace gridmesh {

// Unit surface normal of sample (x, z): Sobel slopes over the eight
// neighbours (clamped into the grid), heights times scale.y, normalised
// (-Sx/scale.x, 8, -Sz/scale.z). Makes twelve checked reads of `heights`.
float3 CalculateNormal(ArrayView heights, int32_t x, int32_t z, int32_t width, int32_t depth,
                       float3 scale);

}  // namespace gridmesh
