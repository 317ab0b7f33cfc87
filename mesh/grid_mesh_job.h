// The grid mesh job: its record, laid out and owned by the host, and the work
// done for one job index.
//
// Job index i stands for grid sample (i mod width, i div width). The step for
// i writes element i of vertices, uvs and normals; when the sample is the
// first corner of a cell (x < width-1, z < depth-1) it also writes the cell's
// six triangle entries 6c..6c+5, c = x + z*(width-1). Distinct indices write
// disjoint elements, so workers need no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "safety/array_view.h"

namespace gridmesh {

// float2, float3 and GridMeshJob (the 312-byte record, owned by the host and
// only read here) are in boundary/job_abi.h.

// Places sample i: position, texture coordinate, normal, and the cell's
// triangles when i is a cell's first corner. Every access is checked.
void VertexStep(const GridMeshJob* job, int32_t i);

// Unit surface normal of sample (x, z): Sobel slopes over the eight
// neighbours (clamped into the grid), heights times scale.y, normalised
// (-Sx/scale.x, 8, -Sz/scale.z). Makes twelve checked reads of `heights`.
float3 CalculateNormal(ArrayView heights, int32_t x, int32_t z, int32_t width, int32_t depth,
                       float3 scale);

}  // namespace gridmesh
