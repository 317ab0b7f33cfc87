// The row kernel for AVX-512F: sixteen samples per chunk. Only this function is compiled for
// AVX-512F; it runs only where initialisation found the CPU and the OS
// support it. (The zero-masked square root with every lane selected is the
// plain one; the unmasked intrinsic trips a maybe-uninitialized warning in
// GCC 12's header.)

#include <immintrin.h>

#include "mesh/row_chunks.h"

namespace gridmesh {

__attribute__((target("avx512f"))) void PlaceRowAvx512(const RowBlock& block) {
    const ChunkSpan chunks = InteriorChunks(block, kLanes<Floats16>);
    PlaceRowScalar(block, block.x0, chunks.begin);
    for (int32_t x = chunks.begin; x < chunks.end; x += kLanes<Floats16>) {
        ChunkValues<Floats16> chunk;
        LoadChunk(block, x, chunk);
        chunk.d = _mm512_maskz_sqrt_ps(0xFFFF, chunk.q);
        StoreChunk(block, x, chunk);
    }
    PlaceRowScalar(block, chunks.end, block.x1);
}

}  // namespace gridmesh
