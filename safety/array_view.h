// Views of host arrays and the checked element access every job access uses.
//
// An access makes two tests before it touches an element:
//  1. the index test: minIndex <= index <= maxIndex, else ReportOutOfRange
//     (which hands the host an IndexOutOfRangeException and never returns);
//  2. the safety test: the host's live version word, masked for the kind of
//     access, must equal the view's version; else the host's read or write
//     check decides (it raises, or returns and the access goes ahead).
// The passing path is inline and makes no call. Both tests read the view's
// fields and the live word afresh on every access.
//
// Whole blocks of accesses may be proven at once instead (block_proof.h):
// when every access of a block would pass both tests, the block is made
// without testing each access; when any would fail, the block is made access
// by access as above, so a failure is reported with the same index, after
// the same host check calls and the same writes. This changes nothing a
// host can observe:
//  - bounds change only between ranges (through the host's patch), never
//    during a block;
//  - a host cannot tell when, within a block, a live version word or an
//    input element was read. A host that changes either while a block runs
//    races with the job, and whatever it then sees is an outcome the
//    per-access order could also give (as if the change came after the
//    block);
//  - nor when or in which order a block's outputs were written: within a
//    block an element may be written in any order, or twice with the same
//    bytes, and non-temporal stores become visible at the fence that ends
//    the block. A host reading the outputs while a block runs races with
//    the job, and sees each element either before or as the block leaves it.
// Part of the host's contract: each writable array is given to one view
// only, and no array is laid over the job record or a live version word;
// the per-access order then has no effect that a block could change. (A
// block whose written bytes would meet a read span, another output, the
// record or a version word is not proven, and runs access by access.)
// Whatever a host does, every write of a proven block stays inside the
// index span its view's bounds allowed when the block was proven, so memory
// safety never rests on that promise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boundary/host_services.h"

namespace gridmesh {

// SafetyHandle and ArrayView, with their asserted layouts, are in
// boundary/job_abi.h.

// Bits of the live version word that a read or a write ignores.
inline constexpr uint32_t kReadMask = 0xFFFFFFF9u;   // clears bits 1 and 2
inline constexpr uint32_t kWriteMask = 0xFFFFFFFAu;  // clears bits 0 and 2

// Builds the out-of-range message for `view` and index and hands it to the
// host's native_abort. Never returns.
[[noreturn]] void ReportOutOfRange(const ArrayView* view, int32_t index);

// Out of line so the passing path stays small: copies the handle and calls
// the host's check, which raises or returns.
void CallReadCheck(const ArrayView* view);
void CallWriteCheck(const ArrayView* view);

inline bool IndexOutsideView(const ArrayView* view, int32_t index) {
    return index < view->minIndex || index > view->maxIndex;
}

// The live word may be changed by the host at any time and must be read
// afresh at every test; a relaxed atomic load is a plain 32-bit read that the
// compiler may neither merge nor hoist.
inline bool SafetyVersionMatches(const ArrayView* view, uint32_t mask) {
    const uint32_t live = __atomic_load_n(view->safety.versionCell, __ATOMIC_RELAXED);
    return (live & mask) == static_cast<uint32_t>(view->safety.version);
}

template <typename Element>
inline Element* ElementAddress(const ArrayView* view, int32_t index) {
    return static_cast<Element*>(view->data) + static_cast<ptrdiff_t>(index);
}

// A host may place an array at any address, so elements are moved as bytes
// (one unaligned load or store each, no call) and never through an lvalue
// of the element's type, which would claim its alignment.
template <typename Element>
[[gnu::always_inline]] inline Element LoadElement(const Element* at) {
    Element value;
    __builtin_memcpy(&value, at, sizeof value);
    return value;
}

template <typename Element>
[[gnu::always_inline]] inline void StoreElement(Element* at, const Element& value) {
    __builtin_memcpy(at, &value, sizeof value);
}

template <typename Element>
inline Element CheckedRead(const ArrayView* view, int32_t index) {
    if (IndexOutsideView(view, index)) [[unlikely]] {
        ReportOutOfRange(view, index);
    }
    if (!SafetyVersionMatches(view, kReadMask)) [[unlikely]] {
        CallReadCheck(view);
    }
    return LoadElement(ElementAddress<const Element>(view, index));
}

template <typename Element>
inline void CheckedWrite(const ArrayView* view, int32_t index, const Element& value) {
    if (IndexOutsideView(view, index)) [[unlikely]] {
        ReportOutOfRange(view, index);
    }
    if (!SafetyVersionMatches(view, kWriteMask)) [[unlikely]] {
        CallWriteCheck(view);
    }
    StoreElement(ElementAddress<Element>(view, index), value);
}

}  // namespace gridmesh
