// Row blocks written past the cache.
//
// The kernels keep their ordinary stores and write a chunk of the block into
// a staging area on the stack (14 KiB), which stays in L1. Each output stream of the
// chunk is then copied to its array: the host promises only 4-byte
// alignment, and the four streams have different strides, so the copy
// writes its head (up to the first 64-byte boundary) and its tail with
// ordinary stores and only the whole lines between with non-temporal ones.
// A whole line written that way is never read from memory first.
//
// Non-temporal stores are weakly ordered: the fence at the end of a block
// makes them visible before anything the block is followed by (a later
// report, a host check call, the range's return).

#include <immintrin.h>

#include "mesh/row_kernels.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

constexpr uint64_t kLine = 64;

// One chunk's outputs. Uninitialised: the kernels write every element the
// copies read.
struct StagedChunk {
    float3 vertices[kStreamedChunkSamples];
    float2 uvs[kStreamedChunkSamples];
    float3 normals[kStreamedChunkSamples];
    int32_t triangles[6 * kStreamedChunkSamples];
};

// Whole 4-byte words with ordinary unaligned stores, 16 bytes at a time
// while they last. (Intrinsics, so the compiler makes no memcpy call.)
void CopyOrdinary(uint8_t* to, const uint8_t* from, uint64_t bytes) {
    for (; bytes >= 16; bytes -= 16, to += 16, from += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
    for (; bytes >= 4; bytes -= 4, to += 4, from += 4) {
        _mm_storeu_si32(to, _mm_loadu_si32(from));
    }
}

// A copy's bytes before the first line boundary, and its whole lines.
struct StreamSplit {
    uint64_t head;
    uint64_t lines;
};

inline StreamSplit SplitAtLines(const void* to, uint64_t bytes) {
    const uint64_t toBoundary = (kLine - reinterpret_cast<uintptr_t>(to) % kLine) % kLine;
    const uint64_t head = toBoundary < bytes ? toBoundary : bytes;
    return StreamSplit{head, (bytes - head) / kLine};
}

// Whole lines, `to` at a line boundary, with non-temporal stores.
void StreamLinesSse2(uint8_t* to, const uint8_t* from, uint64_t lines) {
    for (uint64_t line = 0; line < lines; ++line, to += kLine, from += kLine) {
        for (int part = 0; part < 4; ++part) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to) + part,
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + part));
        }
    }
}

__attribute__((target("avx2"))) void StreamLinesAvx2(uint8_t* to, const uint8_t* from,
                                                     uint64_t lines) {
    for (uint64_t line = 0; line < lines; ++line, to += kLine, from += kLine) {
        for (int part = 0; part < 2; ++part) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(to) + part,
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from) + part));
        }
    }
}

__attribute__((target("avx512f"))) void StreamLinesAvx512(uint8_t* to, const uint8_t* from,
                                                          uint64_t lines) {
    for (uint64_t line = 0; line < lines; ++line, to += kLine, from += kLine) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(to), _mm512_loadu_si512(from));
    }
}

// Ordinary head and tail around the streamed lines.
void CopyAroundLines(void* to, const void* from, uint64_t bytes,
                     void (*streamLines)(uint8_t*, const uint8_t*, uint64_t)) {
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
    const StreamSplit split = SplitAtLines(out, bytes);
    CopyOrdinary(out, in, split.head);
    out += split.head;
    in += split.head;
    streamLines(out, in, split.lines);
    out += split.lines * kLine;
    in += split.lines * kLine;
    CopyOrdinary(out, in, bytes - split.head - split.lines * kLine);
}

// Samples x0 .. x1-1 of `block` as a block of their own, written to `staged`.
RowBlock StagedPart(const RowBlock& block, int32_t x0, int32_t x1, StagedChunk& staged) {
    RowBlock part = block;
    const int32_t k = x0 - block.x0;
    part.x0 = x0;
    part.x1 = x1;
    part.firstVertex = WrapAdd(block.firstVertex, k);
    part.vertices = staged.vertices;
    part.uvs = staged.uvs;
    part.normals = staged.normals;
    part.triangles = staged.triangles;
    part.cellEnd = block.cellEnd < x1 ? block.cellEnd : x1;
    if (block.flags == nullptr || part.cellEnd <= x0) {
        part.flags = nullptr;
        part.cellEnd = x0;
    } else {
        part.flags = block.flags + k;
    }
    return part;
}

void CopyStreamed(void* to, const void* from, uint64_t bytes, InstructionSet set) {
    switch (set) {
        case InstructionSet::kAvx512:
            CopyStreamedAvx512(to, from, bytes);
            return;
        case InstructionSet::kAvx2:
            CopyStreamedAvx2(to, from, bytes);
            return;
        case InstructionSet::kSse2:
        case InstructionSet::kScalar:
            CopyStreamedSse2(to, from, bytes);
            return;
    }
}

}  // namespace

void PlaceRowStreamed(const RowBlock& block, InstructionSet set) {
    alignas(64) StagedChunk staged;
    for (int32_t x0 = block.x0; x0 < block.x1; x0 += kStreamedChunkSamples) {
        const int32_t x1 =
            block.x1 - x0 < kStreamedChunkSamples ? block.x1 : x0 + kStreamedChunkSamples;
        const RowBlock part = StagedPart(block, x0, x1, staged);
        PlaceRowWith(part, set);
        const int32_t k = x0 - block.x0;
        const auto samples = static_cast<uint64_t>(x1 - x0);
        CopyStreamed(block.vertices + k, staged.vertices, samples * sizeof(float3), set);
        CopyStreamed(block.uvs + k, staged.uvs, samples * sizeof(float2), set);
        CopyStreamed(block.normals + k, staged.normals, samples * sizeof(float3), set);
        if (part.flags != nullptr) {
            const auto cells = static_cast<uint64_t>(part.cellEnd - x0);
            CopyStreamed(block.triangles + 6 * k, staged.triangles, cells * 6 * sizeof(int32_t),
                         set);
        }
    }
    _mm_sfence();
}

void CopyStreamedSse2(void* to, const void* from, uint64_t bytes) {
    CopyAroundLines(to, from, bytes, &StreamLinesSse2);
}

void CopyStreamedAvx2(void* to, const void* from, uint64_t bytes) {
    CopyAroundLines(to, from, bytes, &StreamLinesAvx2);
}

void CopyStreamedAvx512(void* to, const void* from, uint64_t bytes) {
    CopyAroundLines(to, from, bytes, &StreamLinesAvx512);
}

}  // namespace gridmesh
