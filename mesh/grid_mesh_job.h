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

struct float2 {
    float x, y;
};

struct float3 {
    float x, y, z;
};

static_assert(sizeof(float2) == 8 && alignof(float2) == 4);
static_assert(sizeof(float3) == 12 && alignof(float3) == 4);

// The job record (312 bytes, little-endian, 64-bit pointers). The library
// only reads it; the host may rewrite view bounds between ranges.
struct GridMeshJob {
    ArrayView heights;    // float, read: height of each sample
    ArrayView quadFlags;  // uint8_t, read: bit 0 set = the cell gets two triangles
    int32_t width;        // samples per row (x)
    int32_t depth;        // rows (z)
    float3 scale;         // multipliers of x, height and z
    uint32_t padding;     // never read
    ArrayView vertices;   // float3, written: position of each sample
    ArrayView uvs;        // float2, written: texture coordinate of each sample
    ArrayView normals;    // float3, written: unit normal of each sample
    ArrayView triangles;  // int32_t, written: six vertex indices per cell
};

static_assert(sizeof(GridMeshJob) == 312);
static_assert(alignof(GridMeshJob) == 8);
static_assert(offsetof(GridMeshJob, heights) == 0);
static_assert(offsetof(GridMeshJob, quadFlags) == 48);
static_assert(offsetof(GridMeshJob, width) == 96);
static_assert(offsetof(GridMeshJob, depth) == 100);
static_assert(offsetof(GridMeshJob, scale) == 104);
static_assert(offsetof(GridMeshJob, padding) == 116);
static_assert(offsetof(GridMeshJob, vertices) == 120);
static_assert(offsetof(GridMeshJob, uvs) == 168);
static_assert(offsetof(GridMeshJob, normals) == 216);
static_assert(offsetof(GridMeshJob, triangles) == 264);

// Places sample i: position, texture coordinate, normal, and the cell's
// triangles when i is a cell's first corner. Every access is checked.
void VertexStep(const GridMeshJob* job, int32_t i);

// Unit surface normal of sample (x, z): Sobel slopes over the eight
// neighbours (clamped into the grid), heights times scale.y, normalised
// (-Sx/scale.x, 8, -Sz/scale.z). Makes twelve checked reads of `heights`.
float3 CalculateNormal(ArrayView heights, int32_t x, int32_t z, int32_t width, int32_t depth,
                       float3 scale);

}  // namespace gridmesh
