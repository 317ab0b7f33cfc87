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

template <typename Element>
inline Element CheckedRead(const ArrayView* view, int32_t index) {
    if (IndexOutsideView(view, index)) [[unlikely]] {
        ReportOutOfRange(view, index);
    }
    if (!SafetyVersionMatches(view, kReadMask)) [[unlikely]] {
        CallReadCheck(view);
    }
    return *ElementAddress<const Element>(view, index);
}

template <typename Element>
inline void CheckedWrite(const ArrayView* view, int32_t index, const Element& value) {
    if (IndexOutsideView(view, index)) [[unlikely]] {
        ReportOutOfRange(view, index);
    }
    if (!SafetyVersionMatches(view, kWriteMask)) [[unlikely]] {
        CallWriteCheck(view);
    }
    *ElementAddress<Element>(view, index) = value;
}

}  // namespace gridmesh
