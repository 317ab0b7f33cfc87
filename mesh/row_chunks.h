// One chunk of a vector row kernel: as many samples as the vector has lanes,
// all in interior columns (1 .. width-2), so that the neighbour columns need
// no clamping and each neighbour row is three unaligned loads.
//
// V is a vector of 4, 8 or 16 floats, used through the compilers' vector
// extensions (the same types as __m128, __m256 and __m512, without their
// aliasing attribute, which a template argument would drop): lane-wise operators and conversions
// give exactly the scalar kernel's rounded operations. Each instruction set's kernel calls
// LoadChunk, takes the square root with its own instruction and calls StoreChunk; these are always
// inlined into that kernel, so they are compiled for its instruction set.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "mesh/normal_arithmetic.h"
#include "mesh/row_block.h"

namespace gridmesh {

typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

// The same vectors at a float's alignment, for loads from the heights; like
// the intrinsics' types they may alias the floats they are loaded from.
typedef float Floats4Unaligned __attribute__((vector_size(16), aligned(4), may_alias));
typedef float Floats8Unaligned __attribute__((vector_size(32), aligned(4), may_alias));
typedef float Floats16Unaligned __attribute__((vector_size(64), aligned(4), may_alias));

template <typename V>
struct UnalignedOf;
template <>
struct UnalignedOf<Floats4> {
    typedef Floats4Unaligned type;
};
template <>
struct UnalignedOf<Floats8> {
    typedef Floats8Unaligned type;
};
template <>
struct UnalignedOf<Floats16> {
    typedef Floats16Unaligned type;
};

template <typename V>
inline constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(float));

template <typename V>
struct Int32Lanes {
    typedef int32_t type __attribute__((vector_size(sizeof(V))));
};

template <typename V>
struct ChunkValues {
    V height;  // scale.y * height: the position's y and p(0, 0)
    V column;  // float(x)
    V nx;
    V nz;
    V q;  // |n|^2; the kernel fills d with its square root
    V d;
};

// Samples [begin, end) of the block get whole chunks; the columns around
// them (the grid's edge columns) go to the scalar kernel, and so does a
// block with fewer interior samples than one chunk.
struct ChunkSpan {
    int32_t begin;
    int32_t end;
};

inline ChunkSpan InteriorChunks(const RowBlock& block, int32_t lanes) {
    const int32_t first = block.x0 > 1 ? block.x0 : 1;
    const int32_t begin = first < block.x1 ? first : block.x1;
    const int32_t limit = block.x1 < block.width - 1 ? block.x1 : block.width - 1;
    return ChunkSpan{begin, limit - begin >= lanes ? limit : begin};
}

// The chunk after the one at x: `lanes` further on while a whole chunk is
// left, then one that ends at the span's end and overlaps the one before
// (it writes the same bytes again, so a short tail costs one chunk rather
// than up to lanes-1 scalar samples), then the end.
inline int32_t NextChunk(const ChunkSpan& span, int32_t x, int32_t lanes) {
    const int32_t left = span.end - x - lanes;
    if (left <= 0) {
        return span.end;
    }
    return left >= lanes ? x + lanes : span.end - lanes;
}

// quotient = dividend / divisor, by a multiplication where the divisor has
// an exact reciprocal (see ExactReciprocal): the same bits, without the
// divider, for the usual unit and power-of-two grid spacings.
template <typename V>
[[gnu::always_inline]] inline void DivideByScale(const V& dividend, float divisor, float reciprocal,
                                                 V& quotient) {
    if (reciprocal != 0.0f) {
        quotient = dividend * reciprocal;
    } else {
        quotient = dividend / divisor;
    }
}

template <typename V>
struct DoubleLanes {
    typedef double type __attribute__((vector_size(2 * sizeof(V))));
};

// float(x) / float(width - 1), correctly rounded, as float(x) times the
// reciprocal in double, rounded to float. Exact: both operands have 24-bit
// significands, so the quotient lies either on a float or more than 2^-49
// of its size from every midpoint between two floats (the midpoints have 25
// significant bits, which a quotient of two 24-bit significands never has
// exactly), and the double product is within 2^-52 of it; the quotient is
// at least 2^-31, so never subnormal.
template <typename V>
[[gnu::always_inline]] inline void ColumnOverDivisor(const V& column, double reciprocal, V& u) {
    typedef typename DoubleLanes<V>::type D;
    u = __builtin_convertvector(__builtin_convertvector(column, D) * reciprocal, V);
}

template <typename V>
[[gnu::always_inline]] inline void LoadLanes(V& v, const float* source) {
    v = *reinterpret_cast<const typename UnalignedOf<V>::type*>(source);
}

template <typename V>
[[gnu::always_inline]] inline void LoadChunk(const RowBlock& block, int32_t x,
                                             ChunkValues<V>& chunk) {
    const float sy = block.scale.y;
    const float* above = block.heightRows[0] + x;
    const float* row = block.heightRows[1] + x;
    const float* below = block.heightRows[2] + x;
    V upLeft, up, upRight, left, centre, right, downLeft, down, downRight;
    LoadLanes(upLeft, above - 1);
    LoadLanes(up, above);
    LoadLanes(upRight, above + 1);
    LoadLanes(left, row - 1);
    LoadLanes(centre, row);
    LoadLanes(right, row + 1);
    LoadLanes(downLeft, below - 1);
    LoadLanes(down, below);
    LoadLanes(downRight, below + 1);
    ScaledNeighbours<V> p;
    p.xmm = sy * upLeft;
    p.xm0 = sy * left;
    p.xmp = sy * downLeft;
    p.xpm = sy * upRight;
    p.xp0 = sy * right;
    p.xpp = sy * downRight;
    p.zmm = p.xmm;
    p.z0m = sy * up;
    p.zpm = p.xpm;
    p.zmp = p.xmp;
    p.z0p = sy * down;
    p.zpp = p.xpp;
    V sx, sz;
    SobelSums(p, sx, sz);
    DivideByScale(-sx, block.scale.x, block.reciprocalX, chunk.nx);
    DivideByScale(-sz, block.scale.z, block.reciprocalZ, chunk.nz);
    LengthSquared(chunk.nx, chunk.nz, chunk.q);
    chunk.height = sy * centre;

    typename Int32Lanes<V>::type columns;
    for (int32_t k = 0; k < kLanes<V>; ++k) {
        columns[k] = x + k;
    }
    chunk.column = __builtin_convertvector(columns, V);
}

// Four samples' (a, b, c) as float3s: three 16-byte stores.
inline void StoreFloat3x4(float3* out, __m128 a, __m128 b, __m128 c) {
    const __m128 ab01 = _mm_unpacklo_ps(a, b);                             // a0 b0 a1 b1
    const __m128 ab23 = _mm_unpackhi_ps(a, b);                             // a2 b2 a3 b3
    const __m128 c0c1 = _mm_shuffle_ps(c, ab01, _MM_SHUFFLE(3, 2, 1, 0));  // c0 c1 a1 b1
    const __m128 b1c1 = _mm_shuffle_ps(ab01, c, _MM_SHUFFLE(1, 1, 3, 3));  // b1 b1 c1 c1
    const __m128 c2a3 = _mm_shuffle_ps(c, ab23, _MM_SHUFFLE(3, 2, 2, 2));  // c2 c2 a3 b3
    const __m128 b3c3 = _mm_shuffle_ps(ab23, c, _MM_SHUFFLE(3, 3, 3, 3));  // b3 b3 c3 c3
    auto* floats = reinterpret_cast<float*>(out);
    _mm_storeu_ps(floats, _mm_shuffle_ps(ab01, c0c1, _MM_SHUFFLE(2, 0, 1, 0)));      // a0 b0 c0 a1
    _mm_storeu_ps(floats + 4, _mm_shuffle_ps(b1c1, ab23, _MM_SHUFFLE(1, 0, 2, 0)));  // b1 c1 a2 b2
    _mm_storeu_ps(floats + 8, _mm_shuffle_ps(c2a3, b3c3, _MM_SHUFFLE(2, 0, 2, 0)));  // c2 a3 b3 c3
}

// Four samples' (a, b) as float2s: two 16-byte stores.
inline void StoreFloat2x4(float2* out, __m128 a, __m128 b) {
    auto* floats = reinterpret_cast<float*>(out);
    _mm_storeu_ps(floats, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(floats + 4, _mm_unpackhi_ps(a, b));
}

// Lanes 4G .. 4G+3 of a vector.
template <int G, typename V>
[[gnu::always_inline]] inline __m128 Quarter(const V& v) {
    return __builtin_shufflevector(v, v, 4 * G, 4 * G + 1, 4 * G + 2, 4 * G + 3);
}

// The outputs of one chunk, a vector per component.
template <typename V>
struct ChunkOutputs {
    V positionX, positionY, u, normalX, normalY, normalZ;
};

// Stores samples 4G .. 4G+3 of the chunk at element k, then the next four.
template <int G, typename V>
[[gnu::always_inline]] inline void StoreQuarters(const RowBlock& block, int32_t k,
                                                 const ChunkOutputs<V>& out) {
    const int32_t at = k + 4 * G;
    StoreFloat3x4(block.vertices + at, Quarter<G>(out.positionX), Quarter<G>(out.positionY),
                  _mm_set1_ps(block.vertexZ));
    StoreFloat2x4(block.uvs + at, Quarter<G>(out.u), _mm_set1_ps(block.v));
    StoreFloat3x4(block.normals + at, Quarter<G>(out.normalX), Quarter<G>(out.normalY),
                  Quarter<G>(out.normalZ));
    if constexpr (4 * (G + 1) < kLanes<V>) {
        StoreQuarters<G + 1>(block, k, out);
    }
}

template <typename V>
[[gnu::always_inline]] inline void StoreChunk(const RowBlock& block, int32_t x,
                                              const ChunkValues<V>& chunk) {
    ChunkOutputs<V> out;
    NormaliseByLength(chunk.nx, chunk.nz, chunk.d, out.normalX, out.normalY, out.normalZ);
    out.positionX = block.scale.x * chunk.column;
    out.positionY = chunk.height;
    ColumnOverDivisor(chunk.column, block.uReciprocal, out.u);
    StoreQuarters<0>(block, x - block.x0, out);
}

}  // namespace gridmesh
