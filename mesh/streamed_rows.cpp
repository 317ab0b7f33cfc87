// Row blocks written past the cache.
//
// The kernels keep their ordinary stores and write a chunk of the block into
// a staging area on the stack (about 15 KiB), which stays in L1. Each output
// stream is staged at its target's offset within a 64-byte line, so a line
// of the staging area is a line of the target: every line the stream
// completes is written with non-temporal stores, and a line the chunk leaves
// unfinished is carried to the front of the staging area for the next chunk.
// Only the block's first and last lines, which the block may share with
// bytes outside it, get ordinary stores. (The host promises no alignment,
// and the four streams have different strides.)
//
// An ordinary store to a line that is not in the cache waits for the line
// to be read, and stores leave the core in order, so every non-temporal
// store behind it waits too. With a partial line at each chunk's edge, a
// host whose arrays start 16 bytes past a line lost over a fifth of the
// speed to those reads.
//
// Non-temporal stores are weakly ordered: the fence at the end of a block
// makes them visible before anything the block is followed by (a later
// report, a host check call, the range's return).

#include "mesh/streamed_rows.h"

#include <immintrin.h>

#include "mesh/row_kernel_choice.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

constexpr uint64_t kLine = 64;

// Any number of bytes with ordinary unaligned stores, 16 bytes at a time
// while they last. A stream whose target is not 4-byte aligned has line
// edges inside its words, so the pieces here need not be whole words.
// (Intrinsics, so the compiler makes no memcpy call.)
void CopyOrdinary(uint8_t* to, const uint8_t* from, uint64_t bytes) {
    for (; bytes >= 16; bytes -= 16, to += 16, from += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
    for (; bytes >= 4; bytes -= 4, to += 4, from += 4) {
        _mm_storeu_si32(to, _mm_loadu_si32(from));
    }
    if (bytes >= 2) {
        _mm_storeu_si16(to, _mm_loadu_si16(from));
        bytes -= 2;
        to += 2;
        from += 2;
    }
    if (bytes == 1) {
        *to = *from;
    }
}

// Whole lines, both ends at a line boundary, with non-temporal stores.
void StreamLinesSse2(uint8_t* to, const uint8_t* from, uint64_t lines) {
    for (uint64_t line = 0; line < lines; ++line, to += kLine, from += kLine) {
        for (int part = 0; part < 4; ++part) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to) + part,
                             _mm_load_si128(reinterpret_cast<const __m128i*>(from) + part));
        }
    }
}

__attribute__((target("avx2"))) void StreamLinesAvx2(uint8_t* to, const uint8_t* from,
                                                     uint64_t lines) {
    for (uint64_t line = 0; line < lines; ++line, to += kLine, from += kLine) {
        for (int part = 0; part < 2; ++part) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(to) + part,
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(from) + part));
        }
    }
}

__attribute__((target("avx512f"))) void StreamLinesAvx512f(uint8_t* to, const uint8_t* from,
                                                           uint64_t lines) {
    for (uint64_t line = 0; line < lines; ++line, to += kLine, from += kLine) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(to), _mm512_load_si512(from));
    }
}

// One chunk's staging, a line ahead of each stream for what the last chunk
// left of its final line.
constexpr uint64_t StagingBytes(uint64_t elementBytes) {
    return kLine + kStreamedChunkSamples * elementBytes;
}

struct StagingArea {
    alignas(kLine) uint8_t vertices[StagingBytes(sizeof(float3))];
    alignas(kLine) uint8_t uvs[StagingBytes(sizeof(float2))];
    alignas(kLine) uint8_t normals[StagingBytes(sizeof(float3))];
    alignas(kLine) uint8_t triangles[StagingBytes(6 * sizeof(int32_t))];
};

// Samples x0 .. x1-1 of `block` as a block of their own, written to the
// staging areas of `outputs`.
RowBlock StagedPart(const RowBlock& block, int32_t x0, int32_t x1, StreamedOutput outputs[4]) {
    RowBlock part = block;
    const int32_t k = x0 - block.x0;
    part.x0 = x0;
    part.x1 = x1;
    part.firstVertex = WrapAdd(block.firstVertex, k);
    part.vertices = static_cast<float3*>(outputs[0].Staged());
    part.uvs = static_cast<float2*>(outputs[1].Staged());
    part.normals = static_cast<float3*>(outputs[2].Staged());
    part.cellEnd = block.cellEnd < x1 ? block.cellEnd : x1;
    if (block.flags == nullptr || part.cellEnd <= x0) {
        part.flags = nullptr;
        part.triangles = nullptr;
        part.cellEnd = x0;
    } else {
        part.flags = block.flags + k;
        part.triangles = static_cast<int32_t*>(outputs[3].Staged());
    }
    return part;
}

}  // namespace

StreamedOutput::StreamedOutput(void* to, uint8_t* staging, InstructionSet set)
    : line_(reinterpret_cast<uintptr_t>(to) & ~uintptr_t{kLine - 1}),
      staging_(staging),
      begin_(reinterpret_cast<uintptr_t>(to) & (kLine - 1)),
      end_(begin_) {
    switch (set) {
        case InstructionSet::kAvx512f:
            streamLines_ = &StreamLinesAvx512f;
            return;
        case InstructionSet::kAvx2:
            streamLines_ = &StreamLinesAvx2;
            return;
        case InstructionSet::kSse2:
        case InstructionSet::kScalar:
            streamLines_ = &StreamLinesSse2;
            return;
    }
}

void StreamedOutput::Advance(uint64_t bytes) {
    end_ += bytes;
    const uint64_t lines = end_ / kLine;
    if (lines == 0) {
        return;
    }
    auto* to = reinterpret_cast<uint8_t*>(line_);
    uint64_t first = 0;
    if (begin_ > 0) {
        CopyOrdinary(to + begin_, staging_ + begin_, kLine - begin_);
        first = 1;
    }
    streamLines_(to + first * kLine, staging_ + first * kLine, lines - first);
    line_ += lines * kLine;
    begin_ = 0;
    end_ -= lines * kLine;
    CopyOrdinary(staging_, staging_ + lines * kLine, end_);
}

void StreamedOutput::Finish() {
    CopyOrdinary(reinterpret_cast<uint8_t*>(line_) + begin_, staging_ + begin_, end_ - begin_);
}

void PlaceRowStreamed(const RowBlock& block, InstructionSet set) {
    StagingArea staging;
    StreamedOutput outputs[4] = {StreamedOutput(block.vertices, staging.vertices, set),
                                 StreamedOutput(block.uvs, staging.uvs, set),
                                 StreamedOutput(block.normals, staging.normals, set),
                                 StreamedOutput(block.triangles, staging.triangles, set)};
    // In 64 bits: a row may end within one chunk of INT32_MAX.
    for (int64_t next = block.x0; next < block.x1; next += kStreamedChunkSamples) {
        const auto x0 = static_cast<int32_t>(next);
        const int32_t x1 =
            block.x1 - x0 < kStreamedChunkSamples ? block.x1 : x0 + kStreamedChunkSamples;
        const RowBlock part = StagedPart(block, x0, x1, outputs);
        PlaceRowWith(part, set);
        const auto samples = static_cast<uint64_t>(x1 - x0);
        outputs[0].Advance(samples * sizeof(float3));
        outputs[1].Advance(samples * sizeof(float2));
        outputs[2].Advance(samples * sizeof(float3));
        if (part.flags != nullptr) {
            outputs[3].Advance(static_cast<uint64_t>(part.cellEnd - x0) * 6 * sizeof(int32_t));
        }
    }
    for (StreamedOutput& output : outputs) {
        output.Finish();
    }
    _mm_sfence();
}

}  // namespace gridmesh
