// One proven row segment, as every row kernel takes it.
#pragma once

#include <cstdint>

#include "mesh/grid_mesh_job.h"

namespace gridmesh {

// Samples x0 .. x1-1 of row z, and, when the row has cells, cells x0 ..
// cellEnd-1 of that row. Pointers are at the block's first element (sample
// x0, cell x0); heightRows are rows z-1, z, z+1 clamped into the grid, each
// at column 0. The block's proof (safety/block_proof.h) covers every byte a
// kernel reads or writes through these pointers.
struct RowBlock {
    const float* heightRows[3];
    float3* vertices;
    float2* uvs;
    float3* normals;
    const uint8_t* flags;  // null when the block has no cells
    int32_t* triangles;
    int32_t x0;
    int32_t x1;
    int32_t cellEnd;
    int32_t width;
    int32_t firstVertex;  // x0 + z * width
    float3 scale;
    float vertexZ;   // scale.z * float(z)
    float uDivisor;  // float(width - 1)
    float v;         // float(z) / float(depth - 1)
    // For the vector kernels' cheaper exact quotients: 1 / float(width - 1)
    // in double, and ExactReciprocal of scale.x and scale.z (0: divide).
    double uReciprocal;
    float reciprocalX;
    float reciprocalZ;
};

}  // namespace gridmesh
