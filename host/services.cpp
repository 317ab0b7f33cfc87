#include "host/services.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "host/safety_words.h"
#include "host/work_ranges.h"

namespace gridmesh::host {
namespace {

// The initialisation in progress on this thread. The resolver is a plain
// function of the name alone, and initialisation runs on the thread that
// calls it, so this is how an unknown name reaches the JobLibrary being built.
thread_local ServiceRequests* tActiveRequests = nullptr;

const char* ArrayNameOfTag(int32_t tag) {
    return tag >= 0 && tag < kArrayCount ? ArrayName(static_cast<ArrayId>(tag)) : "untagged";
}

// The library hands over a 16-byte copy on its own stack; copying it again
// keeps the check independent of that record's alignment.
void CheckAccess(const void* safetyHandleCopy, Access access) {
    SafetyHandle handle;
    std::memcpy(&handle, safetyHandleCopy, sizeof handle);
    const uint32_t live =
        std::atomic_ref<uint32_t>(*handle.versionCell).load(std::memory_order_relaxed);
    const char* reason = RefusalReason(live, handle.version, access);
    if (reason == nullptr) {
        return;
    }
    std::string message =
        access == Access::Read ? "Cannot read from array '" : "Cannot write to array '";
    message += ArrayNameOfTag(handle.tag);
    message += "': ";
    message += reason;
    message += ".";
    throw JobError("System.InvalidOperationException", std::move(message));
}

// Bounds within the array whatever the range: the library trusts them to
// keep its accesses inside memory. A range beyond the array leaves
// minIndex > maxIndex, which refuses every index.
void SetBounds(ArrayView& view, ViewBounds bounds, int32_t begin, int32_t count) {
    if (bounds == ViewBounds::Whole) {
        view.minIndex = 0;
        view.maxIndex = view.length - 1;
        return;
    }
    const int64_t last = int64_t{begin} + count - 1;
    view.minIndex = std::max(begin, 0);
    view.maxIndex = static_cast<int32_t>(std::clamp<int64_t>(last, -1, int64_t{view.length} - 1));
}

}  // namespace

// The message may live on the library's stack, which the throw unwinds:
// JobError copies both texts first.
void NativeAbort(const char* typeName, const char* message) {
    throw JobError(typeName != nullptr ? typeName : "", message != nullptr ? message : "");
}

uint8_t GetWorkStealingRange(void* workRanges, int32_t workerIndex, int32_t* begin, int32_t* end) {
    if (workerIndex < 0) {
        return 0;
    }
    auto* ranges = static_cast<WorkRanges*>(workRanges);
    return ranges->Next(static_cast<unsigned>(workerIndex), *begin, *end) ? 1 : 0;
}

void PatchViewBounds(void* rangePatch, GridMeshJob* job, int32_t begin, int32_t count) {
    const auto* patch = static_cast<const RangePatch*>(rangePatch);
    for (int a = 0; a < kArrayCount; ++a) {
        SetBounds(ViewOf(*job, static_cast<ArrayId>(a)), patch->policy[a], begin, count);
    }
    if (patch->hook != nullptr && *patch->hook) {
        (*patch->hook)(*job, begin, static_cast<int32_t>(int64_t{begin} + count), patch->worker);
    }
}

void CheckReadAccess(void* safetyHandleCopy) { CheckAccess(safetyHandleCopy, Access::Read); }

void CheckWriteAccess(void* safetyHandleCopy) { CheckAccess(safetyHandleCopy, Access::Write); }

void* ResolveHostService(const char* name) {
    struct Service {
        const char* name;
        void* address;
    };
    static const Service kServices[] = {
        {GRIDMESH_SERVICE_NATIVE_ABORT, reinterpret_cast<void*>(&NativeAbort)},
        {GRIDMESH_SERVICE_GET_WORK_STEALING_RANGE, reinterpret_cast<void*>(&GetWorkStealingRange)},
        {GRIDMESH_SERVICE_PATCH_VIEW_BOUNDS, reinterpret_cast<void*>(&PatchViewBounds)},
        {GRIDMESH_SERVICE_CHECK_READ_ACCESS, reinterpret_cast<void*>(&CheckReadAccess)},
        {GRIDMESH_SERVICE_CHECK_WRITE_ACCESS, reinterpret_cast<void*>(&CheckWriteAccess)},
    };
    if (name != nullptr) {
        for (const Service& service : kServices) {
            if (std::strcmp(name, service.name) == 0) {
                return service.address;
            }
        }
    }
    if (tActiveRequests != nullptr) {
        tActiveRequests->NoteUnknown(name);
    }
    return nullptr;
}

ServiceRequests::ServiceRequests() : previous_(tActiveRequests) { tActiveRequests = this; }

ServiceRequests::~ServiceRequests() { tActiveRequests = previous_; }

void ServiceRequests::NoteUnknown(const char* name) {
    if (!sawUnknown_) {
        sawUnknown_ = true;
        unknownName_ = name != nullptr ? name : "(null name)";
    }
}

}  // namespace gridmesh::host
