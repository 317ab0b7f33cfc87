// Runs a range of job indices in proven row blocks.
//
// A block is the part of the range inside one grid row. The rows of a range
// are first proven at once, over the hulls of their spans (one proof for
// the range instead of one a row); where that fails, each row is proven by
// itself. A proof (see safety/block_proof.h) covers every access the
// per-access step would make for its indices:
//  - vertices, uvs, normals: indices first..last of the block;
//  - heights: from the upper-left to the lower-right clamped neighbour;
//  - quadFlags and triangles, when the row segment holds first corners:
//    the cells' flags and their six entries each;
//  - each of those views' live version word under its mask.
// The proof also makes sure that no written byte of the block lies in a read
// span, in another view's written span, in the record or in a live version
// word. A host that keeps to its contract (each writable array in one view
// only, nothing laid over the record or a version word) always passes that
// part; one that does not gets the per-access order, so the per-access
// order never has an effect a block could change.
//
// The blocks of a range share one reading of width, depth and scale, taken
// afresh after every per-access segment: the per-access step reads them at
// each index, and a host check it calls may change them.
//
// Grids whose indices could wrap in 32 bits (more than INT32_MAX samples, a
// triangle index past INT32_MAX), widths or depths below 1, and indices
// outside the grid always run through the per-access step.

#include "mesh/run_range.h"

#include <climits>

#include "mesh/normal_arithmetic.h"
#include "mesh/row_block.h"
#include "mesh/row_kernel_choice.h"
#include "mesh/streamed_rows.h"
#include "safety/block_proof.h"

namespace gridmesh {
namespace {

void RunPerAccess(const GridMeshJob* job, int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
        VertexStep(job, i);
    }
}

struct GridShape {
    int32_t width;
    int32_t depth;
    float3 scale;
};

int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }

// The spans one block reads and writes, in bytes.
struct BlockBytes {
    ByteSpan writes[4];  // vertices, uvs, normals, triangles
    int32_t writeCount;
    ByteSpan others[2 + 1 + 6];  // heights, flags; the record; version words
    int32_t otherCount;
};

bool BytesKeepApart(const BlockBytes& bytes) {
    for (int32_t w = 0; w < bytes.writeCount; ++w) {
        if (Wrapped(bytes.writes[w])) {
            return false;
        }
        for (int32_t other = w + 1; other < bytes.writeCount; ++other) {
            if (Overlap(bytes.writes[w], bytes.writes[other])) {
                return false;
            }
        }
        for (int32_t other = 0; other < bytes.otherCount; ++other) {
            if (Wrapped(bytes.others[other]) || Overlap(bytes.writes[w], bytes.others[other])) {
                return false;
            }
        }
    }
    return true;
}

// The views a proven span of samples is written through, each read once.
struct ProvenViews {
    ViewSnapshot heights, vertices, uvs, normals, flags, triangles;
};

// The samples first .. last (in the grid, first <= last) and everything
// the per-access step would touch for them. When they span rows, the spans
// are the hulls of the rows' spans: a middle row reads whole neighbour
// rows, and the first and last rows' neighbours reach past their ends.
struct SampleSpan {
    int64_t first, last;
    int64_t heightsFirst, heightsLast;
    int64_t cellFirst, cellLast;  // no cells when cellFirst > cellLast
};

SampleSpan SpanOf(const GridShape& grid, int64_t first, int64_t last) {
    const int64_t width = grid.width;
    const int64_t lastRow = grid.depth - 1;
    const int64_t zFirst = first / width, xFirst = first % width;
    const int64_t zLast = last / width, xLast = last % width;
    SampleSpan span{first, last, 0, 0, 0, 0};
    span.heightsFirst = Max64(zFirst - 1, 0) * width + Max64(xFirst - 1, 0);
    span.heightsLast = Min64(zLast + 1, lastRow) * width + Min64(xLast + 1, width - 1);
    if (zLast > zFirst) {
        span.heightsFirst = Min64(span.heightsFirst, zFirst * width);
        span.heightsLast = Max64(span.heightsLast, Min64(zLast, lastRow) * width + width - 1);
    }
    // First corners: x < width-1 in a row above the last; the cells of
    // consecutive rows are consecutive.
    span.cellFirst = zFirst * (width - 1) + Min64(xFirst, width - 1);
    span.cellLast =
        zLast < lastRow ? zLast * (width - 1) + Min64(xLast, width - 2) : lastRow * (width - 1) - 1;
    return span;
}

// Proves every access the per-access step would make for `span`.
bool ProveSpan(const GridMeshJob* job, const SampleSpan& span, ProvenViews& views) {
    const int64_t first = span.first;
    const int64_t last = span.last;
    views.heights = TakeSnapshot(&job->heights);
    views.vertices = TakeSnapshot(&job->vertices);
    views.uvs = TakeSnapshot(&job->uvs);
    views.normals = TakeSnapshot(&job->normals);
    const ViewSnapshot& heights = views.heights;
    if (!SpanInsideBounds(heights, span.heightsFirst, span.heightsLast) ||
        !SpanInsideBounds(views.vertices, first, last) ||
        !SpanInsideBounds(views.uvs, first, last) ||
        !SpanInsideBounds(views.normals, first, last) || !VersionHolds(heights, kReadMask) ||
        !VersionHolds(views.vertices, kWriteMask) || !VersionHolds(views.uvs, kWriteMask) ||
        !VersionHolds(views.normals, kWriteMask)) {
        return false;
    }

    BlockBytes bytes{};
    bytes.writes[0] = ElementBytes(views.vertices, first, last, sizeof(float3));
    bytes.writes[1] = ElementBytes(views.uvs, first, last, sizeof(float2));
    bytes.writes[2] = ElementBytes(views.normals, first, last, sizeof(float3));
    bytes.writeCount = 3;
    bytes.others[0] = ElementBytes(heights, span.heightsFirst, span.heightsLast, sizeof(float));
    bytes.others[1] = ObjectBytes(job, sizeof *job);
    bytes.otherCount = 2;
    bytes.others[bytes.otherCount++] = ObjectBytes(heights.versionCell, sizeof(uint32_t));
    bytes.others[bytes.otherCount++] = ObjectBytes(views.vertices.versionCell, sizeof(uint32_t));
    bytes.others[bytes.otherCount++] = ObjectBytes(views.uvs.versionCell, sizeof(uint32_t));
    bytes.others[bytes.otherCount++] = ObjectBytes(views.normals.versionCell, sizeof(uint32_t));

    if (span.cellFirst <= span.cellLast) {
        const int64_t cellFirst = span.cellFirst;
        const int64_t cellLast = span.cellLast;
        views.flags = TakeSnapshot(&job->quadFlags);
        views.triangles = TakeSnapshot(&job->triangles);
        if (6 * cellLast + 5 > INT32_MAX || !SpanInsideBounds(views.flags, cellFirst, cellLast) ||
            !SpanInsideBounds(views.triangles, 6 * cellFirst, 6 * cellLast + 5) ||
            !VersionHolds(views.flags, kReadMask) || !VersionHolds(views.triangles, kWriteMask)) {
            return false;
        }
        bytes.writes[bytes.writeCount++] =
            ElementBytes(views.triangles, 6 * cellFirst, 6 * cellLast + 5, sizeof(int32_t));
        bytes.others[bytes.otherCount++] = ElementBytes(views.flags, cellFirst, cellLast, 1);
        bytes.others[bytes.otherCount++] = ObjectBytes(views.flags.versionCell, sizeof(uint32_t));
        bytes.others[bytes.otherCount++] =
            ObjectBytes(views.triangles.versionCell, sizeof(uint32_t));
    }
    return BytesKeepApart(bytes);
}

// Samples x0 .. x1-1 of row z, inside a proven span, as a block for the
// kernels.
void FillRowBlock(const ProvenViews& views, const GridShape& grid, int32_t z, int32_t x0,
                  int32_t x1, RowBlock& block) {
    const int64_t width = grid.width;
    const int64_t first = z * width + x0;
    const int64_t rowAbove = Max64(z - 1, 0);
    const int64_t rowBelow = Min64(z + 1, grid.depth - 1);
    const int32_t cellEnd = x1 < grid.width - 1 ? x1 : grid.width - 1;
    block.flags = nullptr;
    block.triangles = nullptr;
    block.cellEnd = x0;
    if (z < grid.depth - 1 && x0 < cellEnd) {
        const int64_t cellFirst = z * (width - 1) + x0;
        block.flags = reinterpret_cast<const uint8_t*>(views.flags.data) + cellFirst;
        block.triangles = reinterpret_cast<int32_t*>(views.triangles.data) + 6 * cellFirst;
        block.cellEnd = cellEnd;
    }
    const auto* heightData = reinterpret_cast<const float*>(views.heights.data);
    block.heightRows[0] = heightData + rowAbove * width;
    block.heightRows[1] = heightData + z * width;
    block.heightRows[2] = heightData + rowBelow * width;
    block.vertices = reinterpret_cast<float3*>(views.vertices.data) + first;
    block.uvs = reinterpret_cast<float2*>(views.uvs.data) + first;
    block.normals = reinterpret_cast<float3*>(views.normals.data) + first;
    block.x0 = x0;
    block.x1 = x1;
    block.width = grid.width;
    block.firstVertex = static_cast<int32_t>(first);
    block.scale = grid.scale;
    const float fz = static_cast<float>(z);
    block.vertexZ = grid.scale.z * fz;
    block.uDivisor = static_cast<float>(grid.width - 1);
    block.uReciprocal = 1.0 / static_cast<double>(block.uDivisor);
    block.reciprocalX = ExactReciprocal(grid.scale.x);
    block.reciprocalZ = ExactReciprocal(grid.scale.z);
    block.v = fz / static_cast<float>(grid.depth - 1);
}

// Proves samples x0 .. x1-1 of row z and fills `block` for the kernels.
bool ProveRowBlock(const GridMeshJob* job, const GridShape& grid, int32_t z, int32_t x0, int32_t x1,
                   RowBlock& block) {
    const int64_t rowStart = static_cast<int64_t>(z) * grid.width;
    ProvenViews views{};
    if (!ProveSpan(job, SpanOf(grid, rowStart + x0, rowStart + x1 - 1), views)) {
        return false;
    }
    FillRowBlock(views, grid, z, x0, x1, block);
    return true;
}

// Samples, then cells, with the kernels of `set`, streamed or not.
void PlaceRow(const RowBlock& block, InstructionSet set, bool stream) {
    if (stream) {
        PlaceRowStreamed(block, set);
    } else {
        PlaceRowWith(block, set);
    }
}

// How a range writes its proven blocks.
struct BlockWrites {
    InstructionSet set;
    bool stream;
};

// Runs samples x0 .. x1-1 of row z as one proven block, or through the
// per-access step when the proof fails; false in that case.
bool RunRowBlock(const GridMeshJob* job, const GridShape& grid, int32_t z, int32_t x0, int32_t x1,
                 BlockWrites writes) {
    RowBlock block;
    if (!ProveRowBlock(job, grid, z, x0, x1, block)) {
        const int32_t rowStart = z * grid.width;
        RunPerAccess(job, rowStart + x0, rowStart + x1);
        return false;
    }
    PlaceRow(block, writes.set, writes.stream);
    return true;
}

// Everything the whole job writes, from the grid's shape, not from this
// range's bounds: a host that hands out small ranges still fills outputs
// larger than the cache. Only a choice of stores; what a block may touch is
// still its proof's.
bool OutputsOutgrowCache(const GridShape& grid) {
    const auto samples = static_cast<uint64_t>(grid.width) * static_cast<uint64_t>(grid.depth);
    const uint64_t cells =
        static_cast<uint64_t>(grid.width - 1) * static_cast<uint64_t>(grid.depth - 1);
    const uint64_t bytes =
        samples * (2 * sizeof(float3) + sizeof(float2)) + cells * 6 * sizeof(int32_t);
    return bytes > StreamingThreshold();
}

}  // namespace

namespace {

// Samples i .. stop-1 (in the grid) under one proof when they span more
// than one row, each row then written as its own block; false, with
// nothing written, when they do not or the proof fails (the rows are then
// proven one by one, and the per-access step takes those that fail).
bool RunProvenRows(const GridMeshJob* job, const GridShape& grid, int32_t i, int32_t stop,
                   BlockWrites writes) {
    if (stop - i <= grid.width - i % grid.width) {
        return false;
    }
    ProvenViews views{};
    if (!ProveSpan(job, SpanOf(grid, i, stop - 1), views)) {
        return false;
    }
    while (i < stop) {
        const int32_t z = i / grid.width;
        const int32_t rowStart = z * grid.width;
        const int32_t x1 =
            static_cast<int32_t>(Min64(static_cast<int64_t>(stop) - rowStart, grid.width));
        RowBlock block;
        FillRowBlock(views, grid, z, i - rowStart, x1, block);
        PlaceRow(block, writes.set, writes.stream);
        i = rowStart + x1;
    }
    return true;
}

// The grid as the record holds it now. The per-access step reads these
// fields at every index, and a host check it calls (or its writes, where an
// output lies over the record) may change them; proven blocks make neither,
// so the shape is read again only after a per-access segment.
GridShape ReadShape(const GridMeshJob* job) {
    return GridShape{__atomic_load_n(&job->width, __ATOMIC_RELAXED),
                     __atomic_load_n(&job->depth, __ATOMIC_RELAXED), job->scale};
}

// Runs indices from i on with one reading of the grid's shape, until the
// range ends or a per-access segment has run; gives the next index.
int32_t RunWithShape(const GridMeshJob* job, int32_t i, int32_t end) {
    const GridShape grid = ReadShape(job);
    const int64_t samples = static_cast<int64_t>(grid.width) * grid.depth;
    if (grid.width < 1 || grid.depth < 1 || samples > INT32_MAX) {
        RunPerAccess(job, i, end);
        return end;
    }
    if (i < 0) {
        const int32_t stop = end < 0 ? end : 0;
        RunPerAccess(job, i, stop);
        return stop;
    }
    if (i >= samples) {
        RunPerAccess(job, i, end);
        return end;
    }
    const BlockWrites writes{CurrentInstructionSet(), OutputsOutgrowCache(grid)};
    const auto stop = static_cast<int32_t>(Min64(end, samples));
    if (RunProvenRows(job, grid, i, stop, writes)) {
        return stop;
    }
    while (i < end) {
        const int32_t z = i / grid.width;
        const int32_t rowStart = z * grid.width;
        const int32_t x0 = i - rowStart;
        const int32_t x1 =
            static_cast<int32_t>(Min64(static_cast<int64_t>(end) - rowStart, grid.width));
        const bool proven = RunRowBlock(job, grid, z, x0, x1, writes);
        i = rowStart + x1;
        if (!proven || i >= samples) {
            break;
        }
    }
    return i;
}

}  // namespace

void RunRange(const GridMeshJob* job, int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end;) {
        i = RunWithShape(job, i, end);
    }
}

}  // namespace gridmesh
