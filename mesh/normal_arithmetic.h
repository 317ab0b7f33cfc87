// The arithmetic of the unit normal, in the order that defines its bits.
//
// V is float or a SIMD vector of floats whose operators act lane by lane
// (GCC/clang vector extensions): every lane then makes exactly the scalar
// operations, each rounded, in the same order. The square root between the
// two halves is the caller's: __builtin_sqrtf, or the vector square root of
// the instruction set, both correctly rounded. Values are passed by
// reference so that wide vectors never cross a function boundary compiled
// without their instruction set; the functions are always inlined.
#pragma once

#include <cstdint>

namespace gridmesh {

// Scaled heights p(dc, dr) = scale.y * height as the two Sobel sums use
// them: reads 1-6 feed the column sum, reads 7-12 the row sum.
template <typename V>
struct ScaledNeighbours {
    V xmm, xm0, xmp, xpm, xp0, xpp;
    V zmm, z0m, zpm, zmp, z0p, zpp;
};

// The two Sobel sums, each step rounded, in the order that defines them.
template <typename V>
[[gnu::always_inline]] inline void SobelSums(const ScaledNeighbours<V>& p, V& sx, V& sz) {
    sx = p.xm0 * -2.0f;
    sx = sx - p.xmm;
    sx = sx - p.xmp;
    sx = sx + p.xpm;
    sx = sx + 2.0f * p.xp0;
    sx = sx + p.xpp;

    sz = p.z0m * -2.0f;
    sz = sz - p.zmm;
    sz = sz - p.zpm;
    sz = sz + p.zmp;
    sz = sz + 2.0f * p.z0p;
    sz = sz + p.zpp;
}

// q = |n|^2 for n = (nx, 8, nz), summed x, y, z.
template <typename V>
[[gnu::always_inline]] inline void LengthSquared(const V& nx, const V& nz, V& q) {
    q = (nx * nx + 8.0f * 8.0f) + nz * nz;
}

// n = (-Sx / scale.x, 8, -Sz / scale.z) and q = |n|^2, summed x, y, z.
template <typename V>
[[gnu::always_inline]] inline void UnnormalisedNormal(const ScaledNeighbours<V>& p, float scaleX,
                                                      float scaleZ, V& nx, V& nz, V& q) {
    V sx, sz;
    SobelSums(p, sx, sz);
    // The negation flips the sign bit (+0 becomes -0) before the division.
    nx = (-sx) / scaleX;
    nz = (-sz) / scaleZ;
    LengthSquared(nx, nz, q);
}

// The reciprocal of a power of two whose reciprocal is a float too (2^-126
// to 2^127, either sign), else 0. Dividing by such a divisor and
// multiplying by its reciprocal are the same real number rounded once, so
// they give the same bits for every dividend (zeros, infinities, NaNs,
// subnormal and overflowing quotients included).
inline float ExactReciprocal(float divisor) {
    const uint32_t bits = __builtin_bit_cast(uint32_t, divisor);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    if ((bits & 0x7FFFFFu) != 0 || exponent == 0 || exponent == 0xFFu) {
        return 0.0f;
    }
    return 1.0f / divisor;
}

// Divides n by d = sqrt(q) through a true reciprocal division.
template <typename V>
[[gnu::always_inline]] inline void NormaliseByLength(const V& nx, const V& nz, const V& d, V& x,
                                                     V& y, V& z) {
    const V f = 1.0f / d;
    x = nx * f;
    y = 8.0f * f;
    z = nz * f;
}

}  // namespace gridmesh
