// Unit surface normal from the Sobel slopes of the clamped 3x3 neighbourhood.
// The order of every read and of every rounded operation below defines the
// result to the last bit; keep it.

#include "mesh/grid_mesh_job.h"
#include "mesh/normal_arithmetic.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

// Upper limit first, so a count of 0 or less clamps every coordinate to 0.
int32_t ClampCoordinate(int32_t v, int32_t count) {
    const int32_t last = WrapSub(count, 1);
    const int32_t upper = v < last ? v : last;
    return upper > 0 ? upper : 0;
}

struct Neighbourhood {
    int32_t columns[3];  // clamped x-1, x, x+1
    int32_t rows[3];     // clamped z-1, z, z+1
    int32_t width;
};

// Scaled height of neighbour (dc, dr), one full checked read each time.
float ScaledHeight(const ArrayView* heights, const Neighbourhood& n, int32_t dc, int32_t dr,
                   float scaleY) {
    const int32_t index = WrapAdd(WrapMul(n.rows[dr + 1], n.width), n.columns[dc + 1]);
    return scaleY * CheckedRead<float>(heights, index);
}

}  // namespace

float3 CalculateNormal(ArrayView heights, int32_t x, int32_t z, int32_t width, int32_t depth,
                       float3 scale) {
    Neighbourhood n{};
    for (int32_t k = 0; k < 3; ++k) {
        n.columns[k] = ClampCoordinate(WrapAdd(x, k - 1), width);
        n.rows[k] = ClampCoordinate(WrapAdd(z, k - 1), depth);
    }
    n.width = width;
    const ArrayView* view = &heights;
    const float sy = scale.y;

    // Reads 1-6 feed the column sum, in this order.
    const float xmm = ScaledHeight(view, n, -1, -1, sy);
    const float xm0 = ScaledHeight(view, n, -1, 0, sy);
    const float xmp = ScaledHeight(view, n, -1, +1, sy);
    const float xpm = ScaledHeight(view, n, +1, -1, sy);
    const float xp0 = ScaledHeight(view, n, +1, 0, sy);
    const float xpp = ScaledHeight(view, n, +1, +1, sy);
    // Reads 7-12 feed the row sum; the corners are read a second time.
    const float zmm = ScaledHeight(view, n, -1, -1, sy);
    const float z0m = ScaledHeight(view, n, 0, -1, sy);
    const float zpm = ScaledHeight(view, n, +1, -1, sy);
    const float zmp = ScaledHeight(view, n, -1, +1, sy);
    const float z0p = ScaledHeight(view, n, 0, +1, sy);
    const float zpp = ScaledHeight(view, n, +1, +1, sy);

    const ScaledNeighbours<float> p{xmm, xm0, xmp, xpm, xp0, xpp, zmm, z0m, zpm, zmp, z0p, zpp};
    float nx, nz, q;
    UnnormalisedNormal(p, scale.x, scale.z, nx, nz, q);
    float3 normal;
    NormaliseByLength(nx, nz, __builtin_sqrtf(q), normal.x, normal.y, normal.z);
    return normal;
}

}  // namespace gridmesh
