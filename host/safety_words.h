// The host's live version words and the decision its check services make.
//
// The library's quick safety test compares a view's `version` with the live
// word under a mask (reads ignore bits 1 and 2, writes bits 0 and 2). The
// host encodes its words so that the quick test passes exactly when the
// access is allowed in the common case:
//
//   bits 3..31  version counter; views are issued with the counter's value
//               (low three bits clear) and disposing or resizing an array
//               adds 8, so every view issued before fails both tests
//   bit 1       no writes: the array is read-only, so writes fail the test
//   bit 0       no reads: reads fail the test
//
// A view issued with bit 2 of its `version` set fails every quick test, so
// each of its accesses asks the host (used to exercise the check services).
// The counter wraps after 2^29 disposals; a view that old would pass again.
#pragma once

#include <cstdint>

namespace gridmesh::host {

inline constexpr uint32_t kNoReads = 1u;
inline constexpr uint32_t kNoWrites = 2u;
inline constexpr uint32_t kAlwaysAskHost = 4u;
inline constexpr uint32_t kVersionStep = 8u;
inline constexpr uint32_t kCounterBits = ~(kVersionStep - 1u);

enum class Access { Read, Write };

// Why the access is not allowed under the live word, or null when it is (the
// check service then returns and the library goes ahead).
inline const char* RefusalReason(uint32_t live, int32_t version, Access access) {
    if ((live & kCounterBits) != (static_cast<uint32_t>(version) & kCounterBits)) {
        return "it was disposed or resized after the job was scheduled";
    }
    if (access == Access::Read && (live & kNoReads) != 0) {
        return "it is write-only";
    }
    if (access == Access::Write && (live & kNoWrites) != 0) {
        return "it is read-only";
    }
    return nullptr;
}

}  // namespace gridmesh::host
