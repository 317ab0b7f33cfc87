// The table of the five services the host lends the library (their
// signatures and names are in boundary/job_abi.h).
//
// Initialisation asks the host's resolver for each service by its full name
// and stores the address here; nothing else in the library talks to the host.
// The table is zero at load, written once by initialisation and only read
// afterwards, so workers read it without locks.
#pragma once

#include <cstdint>

#include "boundary/job_abi.h"

namespace gridmesh {

// Entries in the order of the services' full names compared byte by byte.
struct HostFunctionTable {
    CheckAccessFn checkReadAccess;
    CheckAccessFn checkWriteAccess;
    GetWorkStealingRangeFn getWorkStealingRange;
    PatchViewBoundsFn patchViewBounds;
    NativeAbortFn nativeAbort;
};

static_assert(sizeof(HostFunctionTable) == 5 * sizeof(void*));

// Names asked of the resolver, in the order they are asked.
inline constexpr const char kNativeAbortName[] = GRIDMESH_SERVICE_NATIVE_ABORT;
inline constexpr const char kGetWorkStealingRangeName[] = GRIDMESH_SERVICE_GET_WORK_STEALING_RANGE;
inline constexpr const char kPatchViewBoundsName[] = GRIDMESH_SERVICE_PATCH_VIEW_BOUNDS;
inline constexpr const char kCheckReadAccessName[] = GRIDMESH_SERVICE_CHECK_READ_ACCESS;
inline constexpr const char kCheckWriteAccessName[] = GRIDMESH_SERVICE_CHECK_WRITE_ACCESS;

extern HostFunctionTable gHostFunctions;

// Hands a report to the host's native_abort. The host raises and leaves the
// library's frames; should it ever return, the trap stops the thread rather
// than run on past a failure.
[[noreturn]] inline void AbortToHost(const char* typeName, const char* message) {
    gHostFunctions.nativeAbort(typeName, message);
    __builtin_trap();
}

}  // namespace gridmesh
