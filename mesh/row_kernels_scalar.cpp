// The scalar row kernel: the per-access step's arithmetic over a proven
// block, with no tests.

#include "mesh/row_kernels_scalar.h"

#include "mesh/normal_arithmetic.h"
#include "safety/wrapping_int.h"

namespace gridmesh {

void PlaceRowScalar(const RowBlock& block, int32_t x0, int32_t x1) {
    const float* up = block.heightRows[0];
    const float* row = block.heightRows[1];
    const float* down = block.heightRows[2];
    const float3 scale = block.scale;
    const float sy = scale.y;
    const int32_t last = block.width - 1;
    for (int32_t x = x0; x < x1; ++x) {
        // Neighbour columns clamped into the grid, as the checked normal does.
        const int32_t left = x > 0 ? x - 1 : 0;
        const int32_t right = x < last ? x + 1 : last;
        // The output pointers start at sample block.x0, while the height rows are indexed by
        // column, so x = 10 in a block with x0 = 8 reads heights at column 10 and writes element
        // 2.
        const int32_t k = x - block.x0;
        const float fx = static_cast<float>(x);

        StoreElement(block.vertices + k, float3{scale.x * fx, sy * row[x], block.vertexZ});
        StoreElement(block.uvs + k, float2{fx / block.uDivisor, block.v});

        // Heights are pre-scaled by scale.y. The first six fields of p are the left and right
        // columns (above, same row, below); the last six are the rows above and below (left,
        // centre, right). The corner heights appear in both groups.
        const float pmm = sy * up[left];
        const float pm0 = sy * row[left];
        const float pmp = sy * down[left];
        const float ppm = sy * up[right];
        const float pp0 = sy * row[right];
        const float ppp = sy * down[right];
        const float p0m = sy * up[x];
        const float p0p = sy * down[x];
        const ScaledNeighbours<float> p{pmm, pm0, pmp, ppm, pp0, ppp, pmm, p0m, ppm, pmp, p0p, ppp};
        float nx, nz, q;
        UnnormalisedNormal(p, scale.x, scale.z, nx, nz, q);
        float3 normal;
        // The square root of q is taken here, just as the vector kernels set chunk.d from chunk.q
        // before normalising.
        NormaliseByLength(nx, nz, __builtin_sqrtf(q), normal.x, normal.y, normal.z);
        StoreElement(block.normals + k, normal);
    }
}

}  // namespace gridmesh
