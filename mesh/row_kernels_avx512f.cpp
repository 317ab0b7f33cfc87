// The row kernel for AVX-512F: sixteen samples per chunk, and sixteen cells
// per step of the cells' loop. Only these functions are compiled for
// AVX-512F; they run only where initialisation found the CPU and the OS
// support it. Outputs are interleaved with two-source permutes (vpermt2ps,
// vpermd), which keeps the shuffle port from limiting the kernel. (The
// zero-masked square root, widening and permute with every lane selected
// are the plain instructions; the unmasked intrinsics trip
// maybe-uninitialized warnings in GCC 12's header.)

#include "mesh/row_kernels_avx512f.h"

#include <immintrin.h>

#include "mesh/row_chunks.h"
#include "mesh/row_kernels_scalar.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

struct Lanes16 {
    int32_t lane[16];
};

// Float g of three interleaved vectors (a, b, c) is component g % 3 of
// sample g / 3. Output vector j holds floats 16j .. 16j+15: the first
// permute picks the a and b components (c lanes left for the second), the
// second puts in the c components.
struct Float3Interleave {
    Lanes16 ab[3];
    Lanes16 withC[3];
};

constexpr Float3Interleave MakeFloat3Interleave() {
    Float3Interleave table{};
    for (int32_t j = 0; j < 3; ++j) {
        for (int32_t lane = 0; lane < 16; ++lane) {
            const int32_t g = 16 * j + lane;
            const int32_t sample = g / 3;
            const int32_t component = g % 3;
            table.ab[j].lane[lane] = component == 0 ? sample : component == 1 ? 16 + sample : 0;
            table.withC[j].lane[lane] = component == 2 ? 16 + sample : lane;
        }
    }
    return table;
}

// Output vector j of two interleaved vectors (u, v) holds samples 8j .. 8j+7.
constexpr Lanes16 MakeFloat2Interleave(int32_t j) {
    Lanes16 table{};
    for (int32_t lane = 0; lane < 16; ++lane) {
        table.lane[lane] = (lane % 2 == 0 ? 0 : 16) + 8 * j + lane / 2;
    }
    return table;
}

// Entry e of sixteen cells' 96 triangle entries belongs to cell e / 6 and is
// v + cellOffset + pattern[e % 6], pattern = 0, w+1, 1, 0, w, w+1.
struct CellEntries {
    Lanes16 constant[6];  // cell offset plus the pattern's ones
    Lanes16 widths[6];    // how many widths the pattern adds
};

constexpr CellEntries MakeCellEntries() {
    constexpr int32_t kOnes[6] = {0, 1, 1, 0, 0, 1};
    constexpr int32_t kWidths[6] = {0, 1, 0, 0, 1, 1};
    CellEntries table{};
    for (int32_t j = 0; j < 6; ++j) {
        for (int32_t lane = 0; lane < 16; ++lane) {
            const int32_t e = 16 * j + lane;
            table.constant[j].lane[lane] = e / 6 + kOnes[e % 6];
            table.widths[j].lane[lane] = kWidths[e % 6];
        }
    }
    return table;
}

constexpr Float3Interleave kFloat3 = MakeFloat3Interleave();
constexpr Lanes16 kFloat2[2] = {MakeFloat2Interleave(0), MakeFloat2Interleave(1)};
constexpr CellEntries kCells = MakeCellEntries();

__attribute__((target("avx512f"))) __m512i Load(const Lanes16& table) {
    return _mm512_loadu_si512(table.lane);
}

__attribute__((target("avx512f"))) void StoreFloat3x16(float3* out, __m512 a, __m512 b, __m512 c) {
    auto* floats = reinterpret_cast<float*>(out);
    for (int32_t j = 0; j < 3; ++j) {
        const __m512 ab = _mm512_permutex2var_ps(a, Load(kFloat3.ab[j]), b);
        _mm512_storeu_ps(floats + 16 * j, _mm512_permutex2var_ps(ab, Load(kFloat3.withC[j]), c));
    }
}

__attribute__((target("avx512f"))) void StoreFloat2x16(float2* out, __m512 u, __m512 v) {
    auto* floats = reinterpret_cast<float*>(out);
    _mm512_storeu_ps(floats, _mm512_permutex2var_ps(u, Load(kFloat2[0]), v));
    _mm512_storeu_ps(floats + 16, _mm512_permutex2var_ps(u, Load(kFloat2[1]), v));
}

__attribute__((target("avx512f"))) void StoreChunk16(const RowBlock& block, int32_t x,
                                                     const ChunkValues<Floats16>& chunk) {
    Floats16 normalX, normalY, normalZ;
    NormaliseByLength(chunk.nx, chunk.nz, chunk.d, normalX, normalY, normalZ);
    const Floats16 positionX = block.scale.x * chunk.column;
    Floats16 u;
    ColumnOverDivisor(chunk.column, block.uReciprocal, u);
    const int32_t k = x - block.x0;
    StoreFloat3x16(block.vertices + k, positionX, chunk.height, _mm512_set1_ps(block.vertexZ));
    StoreFloat2x16(block.uvs + k, u, _mm512_set1_ps(block.v));
    StoreFloat3x16(block.normals + k, normalX, normalY, normalZ);
}

}  // namespace

__attribute__((target("avx512f"))) void PlaceRowAvx512f(const RowBlock& block) {
    const ChunkSpan chunks = InteriorChunks(block, kLanes<Floats16>);
    PlaceRowScalar(block, block.x0, chunks.begin);
    for (int32_t x = chunks.begin; x < chunks.end; x = NextChunk(chunks, x, kLanes<Floats16>)) {
        ChunkValues<Floats16> chunk;
        LoadChunk(block, x, chunk);
        chunk.d = _mm512_maskz_sqrt_ps(0xFFFF, chunk.q);
        StoreChunk16(block, x, chunk);
    }
    PlaceRowScalar(block, chunks.end, block.x1);
}

namespace {

// Entry vector j of sixteen cells holds entries 16j .. 16j+15, of cells
// kFirstCell[j] .. kFirstCell[j] + 3 at most. kCellLanes[j][b] sets the
// lanes of the cells whose bits are set in b (bit 0: cell kFirstCell[j]).
constexpr int32_t kFirstCell[6] = {0, 2, 5, 8, 10, 13};

struct CellLaneMasks {
    uint16_t mask[6][16];
};

constexpr CellLaneMasks MakeCellLaneMasks() {
    CellLaneMasks table{};
    for (int32_t j = 0; j < 6; ++j) {
        for (int32_t bits = 0; bits < 16; ++bits) {
            for (int32_t lane = 0; lane < 16; ++lane) {
                const int32_t cell = (16 * j + lane) / 6 - kFirstCell[j];
                if (((bits >> cell) & 1) != 0) {
                    table.mask[j][bits] = static_cast<uint16_t>(table.mask[j][bits] | (1u << lane));
                }
            }
        }
    }
    return table;
}

constexpr CellLaneMasks kCellLanes = MakeCellLaneMasks();

// Sixteen cells' entries from bit c of `on` (cell c's flag): each lane of
// an off cell zeroed by the add itself. `stored` limits the entries
// written (the lanes past it are not touched).
__attribute__((target("avx512f"))) void WriteSixteenCells(int32_t* triangles, int32_t firstVertex,
                                                          uint32_t on, const __m512i offsets[6],
                                                          int32_t stored) {
    const __m512i base = _mm512_set1_epi32(firstVertex);
    for (int32_t j = 0; j < 6; ++j) {
        const int32_t lanes = stored - 16 * j;
        if (lanes <= 0) {
            return;
        }
        const auto entries =
            static_cast<__mmask16>(kCellLanes.mask[j][(on >> kFirstCell[j]) & 0xFu]);
        const __m512i values = _mm512_maskz_add_epi32(entries, base, offsets[j]);
        if (lanes >= 16) {
            _mm512_storeu_si512(triangles + 16 * j, values);
        } else {
            _mm512_mask_storeu_epi32(triangles + 16 * j, static_cast<__mmask16>((1u << lanes) - 1),
                                     values);
        }
    }
}

}  // namespace

// Sixteen cells at a time: six vectors of entries, each the first corner
// plus a fixed pattern, zeroed in the lanes of cells whose bit 0 is clear;
// the fewer than sixteen cells at a row's end with masked stores, which
// neither read flags nor write entries past the block.
__attribute__((target("avx512f"))) void WriteRowCellsAvx512f(const RowBlock& block) {
    if (block.flags == nullptr) {
        return;
    }
    const __m512i width = _mm512_set1_epi32(block.width);
    __m512i offsets[6];
    for (int32_t j = 0; j < 6; ++j) {
        offsets[j] = _mm512_add_epi32(Load(kCells.constant[j]),
                                      _mm512_mullo_epi32(Load(kCells.widths[j]), width));
    }
    const __m512i one = _mm512_set1_epi32(1);
    const uint8_t* flags = block.flags;
    int32_t* triangles = block.triangles;
    int32_t firstVertex = block.firstVertex;
    int32_t x = block.x0;
    for (; x + 16 <= block.cellEnd; x += 16) {
        const __m128i flagBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags));
        const uint32_t on =
            _mm512_test_epi32_mask(_mm512_maskz_cvtepu8_epi32(0xFFFF, flagBytes), one);
        WriteSixteenCells(triangles, firstVertex, on, offsets, 96);
        flags += 16;
        triangles += 96;
        firstVertex = WrapAdd(firstVertex, 16);
    }
    const int32_t cells = block.cellEnd - x;
    uint32_t on = 0;
    for (int32_t k = 0; k < cells; ++k) {
        on |= (flags[k] & 1u) << k;
    }
    WriteSixteenCells(triangles, firstVertex, on, offsets, 6 * cells);
}

}  // namespace gridmesh
