// The grid mesh job's step: the work done for one job index, every access
// checked. The record is laid out and owned by the host.
//
// Job index i stands for grid sample (i mod width, i div width). The step for
// i writes element i of vertices, uvs and normals; when the sample is the
// first corner of a cell (x < width-1, z < depth-1) it also writes the cell's
// six triangle entries 6c..6c+5, c = x + z*(width-1). Distinct indices write
// disjoint elements, so workers need no locks.
#pragma once

#include <cstdint>

#include "safety/array_view.h"

namespace gridmesh {

// float2, float3 and GridMeshJob (the 312-byte record, owned by the host and
// only read here) are in boundary/job_abi.h.

// Places sample i: position, texture coordinate, normal, and the cell's
// triangles when i is a cell's first corner. Every access is checked.
void VertexStep(const GridMeshJob* job, int32_t i);

}  // namespace gridmesh
