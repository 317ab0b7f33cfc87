// The fast path of the job: proven row segments run by unchecked kernels.
//
// A range of job indices is cut at row ends into blocks. Each block is proven
// (safety/block_proof.h) and then written by a row kernel with no per-access
// tests; a block whose proof fails runs through VertexStep index by index,
// so its reports, host check calls and partial writes are those of the
// per-access order. A proven block writes the same bits the per-access step
// writes: every kernel makes the same single-precision operations in the
// same order (no fused multiply-add, true divisions and square roots).
//
// Kernels: scalar (always built), SSE2 (the x86-64 baseline), AVX2 and
// AVX-512F, chosen once at initialisation from cpuid and xgetbv.
//
// When a job's output arrays are larger than the last-level cache, the
// vector kernels write through a small staging area on the stack and copy
// each row segment to the outputs with non-temporal stores, so the outputs
// are not read into the cache before they are overwritten. Same bytes, and
// the stores are fenced before the block ends.
#pragma once

#include <cstdint>

#include "mesh/grid_mesh_job.h"

namespace gridmesh {

enum class InstructionSet : uint8_t { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

// One proven row segment: samples x0 .. x1-1 of row z, and, when the row has
// cells, cells x0 .. cellEnd-1 of that row. Pointers are at the block's first
// element (sample x0, cell x0); heightRows are rows z-1, z, z+1 clamped into
// the grid, each at column 0.
struct RowBlock {
    const float* heightRows[3];
    float3* vertices;
    float2* uvs;
    float3* normals;
    const uint8_t* flags;  // null when the block has no cells
    int32_t* triangles;
    int32_t x0;
    int32_t x1;
    int32_t cellEnd;
    int32_t width;
    int32_t firstVertex;  // x0 + z * width
    float3 scale;
    float vertexZ;   // scale.z * float(z)
    float uDivisor;  // float(width - 1)
    float v;         // float(z) / float(depth - 1)
    // For the vector kernels' cheaper exact quotients: 1 / float(width - 1)
    // in double, and ExactReciprocal of scale.x and scale.z (0: divide).
    double uReciprocal;
    float reciprocalX;
    float reciprocalZ;
};

// Samples x0 .. x1-1 (positions, texture coordinates, normals) of a block.
void PlaceRowScalar(const RowBlock& block, int32_t x0, int32_t x1);
void PlaceRowSse2(const RowBlock& block);
void PlaceRowAvx2(const RowBlock& block);
void PlaceRowAvx512(const RowBlock& block);

// The block's cells: six indices each, or six zeros where bit 0 is clear.
void WriteRowCells(const RowBlock& block);
void WriteRowCellsAvx512(const RowBlock& block);

// Samples, then cells, of a block with the kernels of `set`.
void PlaceRowWith(const RowBlock& block, InstructionSet set);

// Samples and cells of a block, staged in chunks of kStreamedChunkSamples
// and streamed to the outputs with the stores of `set` (SSE2 and up),
// then fenced. 256 samples: with 128 the arithmetic of one chunk and the
// streaming of the last overlapped less, and 4096^2 ran about 8% slower.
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

// Runs the job for indices [begin, end) with the chosen kernel, as the
// per-index step would run them one after another.
void RunRange(const GridMeshJob* job, int32_t begin, int32_t end);

// The best kernel this CPU and its operating system support.
InstructionSet DetectInstructionSet();

// Chooses the kernel RunRange uses. Initialisation passes the detected set;
// tests pass any set the CPU supports. Scalar until chosen.
void UseInstructionSet(InstructionSet set);
InstructionSet CurrentInstructionSet();

// cpuid, or a stand-in for it in tests.
struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};
typedef CpuidResult (*CpuidReader)(uint32_t leaf, uint32_t subleaf);
CpuidResult ReadCpuid(uint32_t leaf, uint32_t subleaf);

// The size of the largest cache level: from the deterministic cache leaves
// (4, or AMD's 0x8000001D), else from AMD's 0x80000006 (L3, else L2), else
// a fixed guess.
uint64_t LastLevelCacheFrom(CpuidReader cpuid);
uint64_t DetectLastLevelCache();

// Whether streaming stores beat ordinary ones past the cache on this CPU's
// vendor, as measured (see instruction_sets.cpp): not on AMD or Hygon.
bool StreamingPaysFrom(CpuidReader cpuid);

// What initialisation passes StreamOutputsAbove: the last-level cache size
// with the AVX2 or AVX-512F kernel where streaming pays, else UINT64_MAX.
uint64_t StreamingThresholdFor(InstructionSet set, CpuidReader cpuid);

// RunRange streams a job's outputs when the whole grid's outputs (32 bytes
// a sample, 24 a cell) are more than `outputBytes`. Initialisation passes
// StreamingThresholdFor its kernel; tests pass 0 (always) or UINT64_MAX
// (never). Never until chosen.
void StreamOutputsAbove(uint64_t outputBytes);
uint64_t StreamingThreshold();

}  // namespace gridmesh
