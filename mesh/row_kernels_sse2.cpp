// The row kernel for SSE2, the x86-64 baseline: four samples per chunk.

#include <emmintrin.h>

#include "mesh/row_chunks.h"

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

}  // namespace gridmesh
