// Row blocks written past the cache.
//
// When a job's output arrays are larger than the last-level cache, the
// vector kernels write through a small staging area on the stack and copy
// each row segment to the outputs with non-temporal stores, so the outputs
// are not read into the cache before they are overwritten. Same bytes, and
// the stores are fenced before the block ends.
#pragma once

#include <cstdint>

#include "mesh/instruction_sets.h"
#include "mesh/row_block.h"

namespace gridmesh {

// Samples and cells of a proven block, staged in chunks of
// kStreamedChunkSamples and streamed to the outputs with the stores of `set`
// (SSE2 and up), then fenced. 256 samples: with 128 the arithmetic of one
// chunk and the streaming of the last overlapped less, and 4096^2 ran about
// 8% slower.
inline constexpr int32_t kStreamedChunkSamples = 256;
void PlaceRowStreamed(const RowBlock& block, InstructionSet set);

// One output stream of a streamed block. Each chunk's bytes are staged at
// Staged(), which sits at the target's offset within a 64-byte line, after
// what the last chunk left of its final line. Advance writes every line the
// staging area then completes, with non-temporal stores, and carries the
// rest to the staging area's first line. Only the stream's first line (up
// to the target's first line boundary) and the part of a line left at
// Finish get ordinary stores: the bytes outside the stream that share those
// lines are never written. Not fenced.
//
// The staging area is 64-byte aligned and holds 64 bytes more than a chunk.
class StreamedOutput {
public:
    StreamedOutput(void* to, uint8_t* staging, InstructionSet set);
    void* Staged() const { return staging_ + end_; }
    void Advance(uint64_t bytes);  // a multiple of 4, staged at Staged()
    void Finish();

private:
    uintptr_t line_;  // the target line that staging_[0 .. 64) is written to
    uint8_t* staging_;
    uint64_t begin_;  // the stream's first byte in staging_[0 .. 64)
    uint64_t end_;    // staged bytes, counted from staging_[0]
    void (*streamLines_)(uint8_t* to, const uint8_t* from, uint64_t lines);
};

}  // namespace gridmesh
