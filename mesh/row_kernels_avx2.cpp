// The row kernel for AVX2: eight samples per chunk. Only this function is
// compiled for AVX2; it runs only where initialisation found the CPU and the
// OS support it.

#include "mesh/row_kernels_avx2.h"

#include <immintrin.h>

#include "mesh/row_chunks.h"
#include "mesh/row_kernels_scalar.h"

namespace gridmesh {

__attribute__((target("avx2"))) void PlaceRowAvx2(const RowBlock& block) {
    const ChunkSpan chunks = InteriorChunks(block, kLanes<Floats8>);
    PlaceRowScalar(block, block.x0, chunks.begin);
    for (int32_t x = chunks.begin; x < chunks.end; x = NextChunk(chunks, x, kLanes<Floats8>)) {
        ChunkValues<Floats8> chunk;
        LoadChunk(block, x, chunk);
        chunk.d = _mm256_sqrt_ps(chunk.q);
        StoreChunk(block, x, chunk);
    }
    PlaceRowScalar(block, chunks.end, block.x1);
}

}  // namespace gridmesh
