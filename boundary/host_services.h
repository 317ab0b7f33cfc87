// The five services the host lends the library, and the table that holds them.
//
// Initialisation asks the host's resolver for each service by its full name
// and stores the address here; nothing else in the library talks to the host.
// The table is zero at load, written once by initialisation and only read
// afterwards, so workers read it without locks.
#pragma once

#include <cstdint>

namespace gridmesh {

struct GridMeshJob;

// "native_abort": raises the named exception in the host; never returns.
using NativeAbortFn = void (*)(const char* typeName, const char* message);
// "Host.Jobs.RangeScheduler::GetWorkStealingRange": true (low byte) when the
// host wrote the next range [*begin, *end); false when none is left.
using GetWorkStealingRangeFn = uint8_t (*)(void* workRanges, int32_t workerIndex,
                                           int32_t* begin, int32_t* end);
// "Host.Jobs.RangeScheduler::PatchViewBounds": sets the views' bounds for the
// range; its result is not used.
using PatchViewBoundsFn = void (*)(void* rangePatchData, GridMeshJob* job,
                                   int32_t begin, int32_t count);
// "Host.Collections.SafetyHandle::CheckReadAccess" / "...CheckWriteAccess":
// given a copy of a view's safety handle; raises or returns.
using CheckAccessFn = void (*)(void* safetyHandleCopy);

// Maps a service name to its address.
using HostResolver = void* (*)(const char* name);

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
inline constexpr const char kNativeAbortName[] = "native_abort";
inline constexpr const char kGetWorkStealingRangeName[] =
    "Host.Jobs.RangeScheduler::GetWorkStealingRange";
inline constexpr const char kPatchViewBoundsName[] = "Host.Jobs.RangeScheduler::PatchViewBounds";
inline constexpr const char kCheckReadAccessName[] = "Host.Collections.SafetyHandle::CheckReadAccess";
inline constexpr const char kCheckWriteAccessName[] =
    "Host.Collections.SafetyHandle::CheckWriteAccess";

extern HostFunctionTable gHostFunctions;

// Hands a report to the host's native_abort. The host raises and leaves the
// library's frames; should it ever return, the trap stops the thread rather
// than run on past a failure.
[[noreturn]] inline void AbortToHost(const char* typeName, const char* message) {
    gHostFunctions.nativeAbort(typeName, message);
    __builtin_trap();
}

}  // namespace gridmesh
