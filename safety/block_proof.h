// Proving a whole block of accesses before it runs.
//
// A block is a run of job indices whose accesses a fast kernel makes without
// testing each one. Before it runs, every access of the block is shown to
// pass both tests of a checked access (see array_view.h): for each view, the
// lowest and highest index the block touches lie inside the view's bounds,
// and the view's live version word, masked, equals its version. If any part
// of the proof fails, the block runs through the per-access step instead, so
// a failure is reported exactly as the per-access order reports it.
//
// The proof works on a snapshot of each view's fields, read once; the kernel
// then uses the snapshot's data address. Whatever a host writes into the
// record meanwhile, every access of a proven block stays inside the spans
// proven here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "safety/array_view.h"

namespace gridmesh {

// The fields of a view that the proof and a kernel use, each read once.
// Relaxed atomic loads keep the compiler from reading a field again later.
struct ViewSnapshot {
    uintptr_t data;
    int32_t minIndex;
    int32_t maxIndex;
    const uint32_t* versionCell;
    int32_t version;
};

inline ViewSnapshot TakeSnapshot(const ArrayView* view) {
    return ViewSnapshot{
        reinterpret_cast<uintptr_t>(__atomic_load_n(&view->data, __ATOMIC_RELAXED)),
        __atomic_load_n(&view->minIndex, __ATOMIC_RELAXED),
        __atomic_load_n(&view->maxIndex, __ATOMIC_RELAXED),
        __atomic_load_n(&view->safety.versionCell, __ATOMIC_RELAXED),
        __atomic_load_n(&view->safety.version, __ATOMIC_RELAXED),
    };
}

// Every index in [first, last] passes the index test (first <= last).
inline bool SpanInsideBounds(const ViewSnapshot& view, int64_t first, int64_t last) {
    return first >= view.minIndex && last <= view.maxIndex;
}

// The safety test passes now, as it would at each access of the block.
inline bool VersionHolds(const ViewSnapshot& view, uint32_t mask) {
    const uint32_t live = __atomic_load_n(view.versionCell, __ATOMIC_RELAXED);
    return (live & mask) == static_cast<uint32_t>(view.version);
}

// Bytes [begin, end) of the address space.
struct ByteSpan {
    uintptr_t begin;
    uintptr_t end;
};

inline ByteSpan ElementBytes(const ViewSnapshot& view, int64_t first, int64_t last,
                             size_t elementSize) {
    const uintptr_t begin = view.data + static_cast<uintptr_t>(first) * elementSize;
    return ByteSpan{begin, begin + static_cast<uintptr_t>(last - first + 1) * elementSize};
}

inline ByteSpan ObjectBytes(const void* object, size_t size) {
    const auto begin = reinterpret_cast<uintptr_t>(object);
    return ByteSpan{begin, begin + size};
}

inline bool Overlap(ByteSpan a, ByteSpan b) { return a.begin < b.end && b.begin < a.end; }

// A span whose end wrapped past the top of the address space cannot be
// compared; it fails the proof.
inline bool Wrapped(ByteSpan span) { return span.end < span.begin; }

}  // namespace gridmesh
