// The row kernels for SSE2, the x86-64 baseline: four samples per chunk, and
// two cells per step of the cells' loop.

#include "mesh/row_kernels_sse2.h"

#include <emmintrin.h>

#include "mesh/row_chunks.h"
#include "mesh/row_kernels_scalar.h"
#include "safety/wrapping_int.h"

namespace gridmesh {

void PlaceRowSse2(const RowBlock& block) {
    const ChunkSpan chunks = InteriorChunks(block, kLanes<Floats4>);
    PlaceRowScalar(block, block.x0, chunks.begin);
    for (int32_t x = chunks.begin; x < chunks.end; x = NextChunk(chunks, x, kLanes<Floats4>)) {
        ChunkValues<Floats4> chunk;
        LoadChunk(block, x, chunk);
        chunk.d = _mm_sqrt_ps(chunk.q);
        StoreChunk(block, x, chunk);
    }
    PlaceRowScalar(block, chunks.end, block.x1);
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
void WriteRowCellsSse2(const RowBlock& block) {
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

}  // namespace gridmesh
