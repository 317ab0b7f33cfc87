// The five services the host lends a job library, and the resolver that
// hands them over by name.
//
// The services get their context only through what the library passes back:
// the opaque WorkRanges and RangePatchData pointers of the entry call, or the
// safety handle copy (whose `tag` names the array). They keep no global state,
// so any number of runs and libraries may use them at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "boundary/job_abi.h"
#include "host/gridmesh_host.h"
#include "host/mesh_arrays.h"

namespace gridmesh::host {

// Called after each range's bounds are set, on the worker that took the
// range, with the worker's own record. Tests use it to change bounds or
// versions mid-run; it may throw like a failing check.
using RangeHook =
    std::function<void(GridMeshJob& record, int32_t begin, int32_t end, unsigned worker)>;

// What PatchViewBounds needs for one worker (the entry call's RangePatchData).
struct RangePatch {
    std::array<ViewBounds, kArrayCount> policy{};  // indexed by ArrayId
    const RangeHook* hook = nullptr;
    unsigned worker = 0;
};

// The services, with the signatures the library calls them by. NativeAbort,
// CheckReadAccess and CheckWriteAccess raise by throwing JobError through the
// library's frames (it is built with unwind tables).
[[noreturn]] void NativeAbort(const char* typeName, const char* message);
uint8_t GetWorkStealingRange(void* workRanges, int32_t workerIndex, int32_t* begin, int32_t* end);
void PatchViewBounds(void* rangePatch, GridMeshJob* job, int32_t begin, int32_t count);
void CheckReadAccess(void* safetyHandleCopy);
void CheckWriteAccess(void* safetyHandleCopy);

// The resolver handed to native.initialize. An unknown name gets a null
// address and is remembered in the calling thread's ServiceRequests, if any.
void* ResolveHostService(const char* name);

// Records, for the length of one initialisation on this thread, the first
// name the library asked for that the host does not serve.
class ServiceRequests {
public:
    ServiceRequests();
    ~ServiceRequests();
    ServiceRequests(const ServiceRequests&) = delete;
    ServiceRequests& operator=(const ServiceRequests&) = delete;

    bool sawUnknownName() const { return sawUnknown_; }
    const std::string& unknownName() const { return unknownName_; }
    void NoteUnknown(const char* name);

private:
    ServiceRequests* previous_;
    bool sawUnknown_ = false;
    std::string unknownName_;
};

static_assert(std::is_same_v<decltype(&NativeAbort), NativeAbortFn>);
static_assert(std::is_same_v<decltype(&GetWorkStealingRange), GetWorkStealingRangeFn>);
static_assert(std::is_same_v<decltype(&PatchViewBounds), PatchViewBoundsFn>);
static_assert(std::is_same_v<decltype(&CheckReadAccess), CheckAccessFn>);
static_assert(std::is_same_v<decltype(&CheckWriteAccess), CheckAccessFn>);
static_assert(std::is_same_v<decltype(&ResolveHostService), HostResolver>);

}  // namespace gridmesh::host
