// The scalar row kernel and the cells of a row: the per-access step's
// arithmetic over a proven block, with no tests. Also the edge columns and
// the leftover samples of the vector kernels, and the choice of kernel.

#include <emmintrin.h>

#include "mesh/normal_arithmetic.h"
#include "mesh/row_kernels.h"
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
        const int32_t k = x - block.x0;
        const float fx = static_cast<float>(x);

        StoreElement(block.vertices + k, float3{scale.x * fx, sy * row[x], block.vertexZ});
        StoreElement(block.uvs + k, float2{fx / block.uDivisor, block.v});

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
        NormaliseByLength(nx, nz, __builtin_sqrtf(q), normal.x, normal.y, normal.z);
        StoreElement(block.normals + k, normal);
    }
}

namespace {

// Cell on: v, v+width+1, v+1, v, v+width, v+width+1; off: six zeros.
void WriteCell(int32_t* entries, int32_t v, int32_t width, uint8_t flag) {
    const int32_t on = -static_cast<int32_t>(flag & 1u);
    const int32_t below = WrapAdd(v, width);
    StoreElement(entries, v & on);
    StoreElement(entries + 1, WrapAdd(below, 1) & on);
    StoreElement(entries + 2, WrapAdd(v, 1) & on);
    StoreElement(entries + 3, v & on);
    StoreElement(entries + 4, below & on);
    StoreElement(entries + 5, WrapAdd(below, 1) & on);
}

}  // namespace

// Two cells at a time: their twelve entries are the first corner v plus a
// fixed pattern, masked by each cell's flag, in three 16-byte stores.
void WriteRowCells(const RowBlock& block) {
    if (block.flags == nullptr) {
        return;
    }
    const int32_t width = block.width;
    const uint8_t* flags = block.flags;
    int32_t* entries = block.triangles;
    int32_t v = block.firstVertex;
    int32_t x = block.x0;

    const int32_t w1 = WrapAdd(width, 1);
    const int32_t w2 = WrapAdd(width, 2);
    const __m128i pattern0 = _mm_setr_epi32(0, w1, 1, 0);
    const __m128i pattern1 = _mm_setr_epi32(width, w1, 1, w2);
    const __m128i pattern2 = _mm_setr_epi32(2, 1, w1, w2);
    for (; x + 2 <= block.cellEnd; x += 2) {
        const int32_t on0 = -static_cast<int32_t>(flags[0] & 1u);
        const int32_t on1 = -static_cast<int32_t>(flags[1] & 1u);
        const __m128i base = _mm_set1_epi32(v);
        const __m128i mask1 = _mm_setr_epi32(on0, on0, on1, on1);
        auto* out = reinterpret_cast<__m128i*>(entries);
        _mm_storeu_si128(out, _mm_and_si128(_mm_add_epi32(base, pattern0), _mm_set1_epi32(on0)));
        _mm_storeu_si128(out + 1, _mm_and_si128(_mm_add_epi32(base, pattern1), mask1));
        _mm_storeu_si128(out + 2,
                         _mm_and_si128(_mm_add_epi32(base, pattern2), _mm_set1_epi32(on1)));
        flags += 2;
        entries += 12;
        v = WrapAdd(v, 2);
    }
    if (x < block.cellEnd) {
        WriteCell(entries, v, width, flags[0]);
    }
}

void PlaceRowWith(const RowBlock& block, InstructionSet set) {
    switch (set) {
        case InstructionSet::kAvx512:
            PlaceRowAvx512(block);
            WriteRowCellsAvx512(block);
            return;
        case InstructionSet::kAvx2:
            PlaceRowAvx2(block);
            break;
        case InstructionSet::kSse2:
            PlaceRowSse2(block);
            break;
        case InstructionSet::kScalar:
            PlaceRowScalar(block, block.x0, block.x1);
            break;
    }
    WriteRowCells(block);
}

}  // namespace gridmesh
