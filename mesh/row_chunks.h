// One chunk of a vector row kernel: as many samples as the vector has lanes,
// all in interior columns (1 .. width-2), so that the neighbour columns need
// no clamping and each neighbour row is three unaligned loads.
//
// V is a vector of 4, 8 or 16 floats, used through the compilers' vector
// extensions (the same types as __m128, __m256 and __m512, without their
// aliasing attribute, which a template argument would drop): lane-wise operators and conversions give
// exactly the scalar kernel's rounded operations. Each instruction set's
// kernel calls LoadChunk, takes the square root with its own instruction and
// calls StoreChunk; these are always inlined into that kernel, so they are
// compiled for its instruction set.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "mesh/normal_arithmetic.h"
#include "mesh/row_kernels.h"

namespace gridmesh {

typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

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
    V q;       // |n|^2; the kernel fills d with its square root
    V d;
};

// Samples [begin, end) of the block get whole chunks; the columns around
// them (the grid's edge columns and a short tail) go to the scalar kernel.
struct ChunkSpan {
    int32_t begin;
    int32_t end;
};

inline ChunkSpan InteriorChunks(const RowBlock& block, int32_t lanes) {
    const int32_t first = block.x0 > 1 ? block.x0 : 1;
    const int32_t begin = first < block.x1 ? first : block.x1;
    const int32_t limit = block.x1 < block.width - 1 ? block.x1 : block.width - 1;
    const int32_t chunks = limit > begin ? (limit - begin) / lanes : 0;
    return ChunkSpan{begin, begin + chunks * lanes};
}

template <typename V>
[[gnu::always_inline]] inline void LoadLanes(V& v, const float* source) {
    __builtin_memcpy(&v, source, sizeof v);
}

template <typename V>
[[gnu::always_inline]] inline void LoadChunk(const RowBlock& block, int32_t x,
                                             ChunkValues<V>& chunk) {
    const float sy = block.scale.y;
    V up[3], row[3], down[3];  // columns x-1, x, x+1 of rows z-1, z, z+1
    for (int32_t k = 0; k < 3; ++k) {
        LoadLanes(up[k], block.heightRows[0] + x - 1 + k);
        LoadLanes(row[k], block.heightRows[1] + x - 1 + k);
        LoadLanes(down[k], block.heightRows[2] + x - 1 + k);
    }
    ScaledNeighbours<V> p;
    p.xmm = sy * up[0];
    p.xm0 = sy * row[0];
    p.xmp = sy * down[0];
    p.xpm = sy * up[2];
    p.xp0 = sy * row[2];
    p.xpp = sy * down[2];
    p.zmm = p.xmm;
    p.z0m = sy * up[1];
    p.zpm = p.xpm;
    p.zmp = p.xmp;
    p.z0p = sy * down[1];
    p.zpp = p.xpp;
    UnnormalisedNormal(p, block.scale.x, block.scale.z, chunk.nx, chunk.nz, chunk.q);
    chunk.height = sy * row[1];

    typename Int32Lanes<V>::type columns;
    for (int32_t k = 0; k < kLanes<V>; ++k) {
        columns[k] = x + k;
    }
    chunk.column = __builtin_convertvector(columns, V);
}

// Four samples' (a, b, c) as float3s: three 16-byte stores.
inline void StoreFloat3x4(float3* out, __m128 a, __m128 b, __m128 c) {
    const __m128 ab01 = _mm_unpacklo_ps(a, b);  // a0 b0 a1 b1
    const __m128 ab23 = _mm_unpackhi_ps(a, b);  // a2 b2 a3 b3
    const __m128 c0c1 = _mm_shuffle_ps(c, ab01, _MM_SHUFFLE(3, 2, 1, 0));    // c0 c1 a1 b1
    const __m128 b1c1 = _mm_shuffle_ps(ab01, c, _MM_SHUFFLE(1, 1, 3, 3));    // b1 b1 c1 c1
    const __m128 c2a3 = _mm_shuffle_ps(c, ab23, _MM_SHUFFLE(3, 2, 2, 2));    // c2 c2 a3 b3
    const __m128 b3c3 = _mm_shuffle_ps(ab23, c, _MM_SHUFFLE(3, 3, 3, 3));    // b3 b3 c3 c3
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

template <typename V>
[[gnu::always_inline]] inline void StoreChunk(const RowBlock& block, int32_t x,
                                              const ChunkValues<V>& chunk) {
    constexpr int32_t kCount = kLanes<V>;
    alignas(64) float vx[kCount], vy[kCount], u[kCount], nx[kCount], ny[kCount], nz[kCount];
    V x3, y3, z3;
    NormaliseByLength(chunk.nx, chunk.nz, chunk.d, x3, y3, z3);
    const V positionX = block.scale.x * chunk.column;
    const V texelU = chunk.column / block.uDivisor;
    __builtin_memcpy(vx, &positionX, sizeof vx);
    __builtin_memcpy(vy, &chunk.height, sizeof vy);
    __builtin_memcpy(u, &texelU, sizeof u);
    __builtin_memcpy(nx, &x3, sizeof nx);
    __builtin_memcpy(ny, &y3, sizeof ny);
    __builtin_memcpy(nz, &z3, sizeof nz);

    const __m128 vertexZ = _mm_set1_ps(block.vertexZ);
    const __m128 v = _mm_set1_ps(block.v);
    const int32_t k = x - block.x0;
    for (int32_t g = 0; g < kCount; g += 4) {
        StoreFloat3x4(block.vertices + k + g, _mm_load_ps(vx + g), _mm_load_ps(vy + g), vertexZ);
        StoreFloat2x4(block.uvs + k + g, _mm_load_ps(u + g), v);
        StoreFloat3x4(block.normals + k + g, _mm_load_ps(nx + g), _mm_load_ps(ny + g),
                      _mm_load_ps(nz + g));
    }
}

}  // namespace gridmesh
