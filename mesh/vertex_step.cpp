// The work for one job index: place a grid sample and, at a cell's first
// corner, write the cell's two triangles. The accesses happen in a fixed
// order (height, position, uv, twelve normal reads, normal, flag, six
// triangle entries), which decides which failure is reported first.

#include "mesh/grid_mesh_job.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

struct GridCoordinates {
    int32_t x;  // column
    int32_t z;  // row
};

// Truncating division and remainder, defined for every int32 pair: the
// wrapping quotient of INT32_MIN / -1, and (i, 0) for a zero width, which
// lies outside the record's limits but must not fault the host's thread.
GridCoordinates SampleOfIndex(int32_t i, int32_t width) {
    if (width == 0) {
        return {i, 0};
    }
    if (width == -1) {
        return {0, WrapSub(0, i)};
    }
    return {i % width, i / width};
}

void WriteCellTriangles(const GridMeshJob* job, int32_t x, int32_t z, int32_t width) {
    const int32_t cell = WrapAdd(x, WrapMul(z, WrapSub(width, 1)));
    const bool on = (CheckedRead<uint8_t>(&job->quadFlags, cell) & 1u) != 0;

    int32_t entries[6] = {0, 0, 0, 0, 0, 0};
    if (on) {
        // Two triangles sharing the diagonal (x, z)-(x+1, z+1), wound so that
        // their normals point up for positive scale.x * scale.z.
        const int32_t v = WrapAdd(x, WrapMul(z, width));
        const int32_t right = WrapAdd(v, 1);
        const int32_t below = WrapAdd(v, width);
        const int32_t diagonal = WrapAdd(below, 1);
        entries[0] = v;
        entries[1] = diagonal;
        entries[2] = right;
        entries[3] = v;
        entries[4] = below;
        entries[5] = diagonal;
    }
    const int32_t first = WrapMul(6, cell);
    for (int32_t k = 0; k < 6; ++k) {
        CheckedWrite<int32_t>(&job->triangles, WrapAdd(first, k), entries[k]);
    }
}

}  // namespace

void VertexStep(const GridMeshJob* job, int32_t i) {
    const int32_t width = job->width;
    const int32_t depth = job->depth;
    const float3 scale = job->scale;
    const auto [x, z] = SampleOfIndex(i, width);

    const float height = CheckedRead<float>(&job->heights, WrapAdd(x, WrapMul(z, width)));

    const float fx = static_cast<float>(x);
    const float fz = static_cast<float>(z);
    CheckedWrite<float3>(&job->vertices, i, float3{scale.x * fx, scale.y * height, scale.z * fz});

    // True divisions: a zero divisor (width or depth 1) gives the IEEE NaN.
    const float uDivisor = static_cast<float>(WrapSub(width, 1));
    const float vDivisor = static_cast<float>(WrapSub(depth, 1));
    CheckedWrite<float2>(&job->uvs, i, float2{fx / uDivisor, fz / vDivisor});

    const ArrayView heights = job->heights;
    CheckedWrite<float3>(&job->normals, i, CalculateNormal(heights, x, z, width, depth, scale));

    if (x < WrapSub(width, 1) && z < WrapSub(depth, 1)) {
        WriteCellTriangles(job, x, z, width);
    }
}

}  // namespace gridmesh
