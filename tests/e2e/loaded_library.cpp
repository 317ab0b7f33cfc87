/*
 * A test host for the shared object's exports. ResolveService logs each requested name and maps
 * the five known service names to local functions. The LoadedLibrary constructor opens the
 * library, resets the log, passes the resolver to the initialize export and then looks up the
 * entry point. Execute passes one RangeScript as both the range data and the patch data, so the
 * scheduler and the patch read the same script. The host functions report failures by throwing
 * HostException, which unwinds through the library's frames.
 */
#include "loaded_library.h"

#include <cstring>
#include <tuple>

namespace gridmesh::e2e {
namespace {

void NativeAbort(const char* typeName, const char* message) {
    throw HostException(typeName, message);
}

// Returns 0 once next reaches the end of the list, which ends the entry call; otherwise it hands
// out the next pair and advances. The worker index is ignored.
uint8_t GetWorkStealingRange(void* workRanges, int32_t, int32_t* begin, int32_t* end) {
    auto* script = static_cast<RangeScript*>(workRanges);
    if (script->next == script->ranges.size()) {
        return 0;
    }
    std::tie(*begin, *end) = script->ranges[script->next++];
    return 1;
}

// Narrows the three output views to [begin, begin+count-1], then lowers the top of uvs by
// uvsShrink. For example, begin 4, count 4 and shrink 1 give uvs [4, 6].
void PatchViewBounds(void* patchData, GridMeshJob* job, int32_t begin, int32_t count) {
    auto* script = static_cast<RangeScript*>(patchData);
    if (!script->restrictOutputs) {
        return;
    }
    for (ArrayView* view : {&job->vertices, &job->uvs, &job->normals}) {
        view->minIndex = begin;
        view->maxIndex = begin + count - 1;
    }
    job->uvs.maxIndex -= script->uvsShrink;
}

// Counts every check. When raiseOnCheck is set, the handle bytes are copied out to read its tag
// before throwing; otherwise the call returns and the library goes ahead with the access.
void CheckAccess(void* handle, int& counter) {
    ++counter;
    if (Log().raiseOnCheck) {
        SafetyHandle copy;
        std::memcpy(&copy, handle, sizeof copy);
        throw HostException("System.InvalidOperationException",
                            "tag " + std::to_string(copy.tag) + " is no longer valid");
    }
}

void CheckReadAccess(void* handle) { CheckAccess(handle, Log().readChecks); }
void CheckWriteAccess(void* handle) { CheckAccess(handle, Log().writeChecks); }

}  // namespace

void* ResolveService(const char* name) {
    Log().resolved.emplace_back(name);
    const std::string n = name;
    if (n == "native_abort") {
        return reinterpret_cast<void*>(&NativeAbort);
    }
    if (n == "Host.Jobs.RangeScheduler::GetWorkStealingRange") {
        return reinterpret_cast<void*>(&GetWorkStealingRange);
    }
    if (n == "Host.Jobs.RangeScheduler::PatchViewBounds") {
        return reinterpret_cast<void*>(&PatchViewBounds);
    }
    if (n == "Host.Collections.SafetyHandle::CheckReadAccess") {
        return reinterpret_cast<void*>(&CheckReadAccess);
    }
    if (n == "Host.Collections.SafetyHandle::CheckWriteAccess") {
        return reinterpret_cast<void*>(&CheckWriteAccess);
    }
    // Any other name resolves to nullptr.
    return nullptr;
}

ServiceLog& Log() {
    static ServiceLog log;
    return log;
}

LoadedLibrary::LoadedLibrary() : handle_(dlopen(GRIDMESH_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
        throw std::runtime_error(dlerror());
    }
    // The log is a process-wide static, so each load clears it before initialize records its own
    // requests.
    Log() = ServiceLog{};
    reinterpret_cast<InitializeFn>(Symbol(GRIDMESH_EXPORT_INITIALIZE))(&ResolveService);
    entry_ = reinterpret_cast<EntryFn>(Symbol(GRIDMESH_EXPORT_ENTRY_POINT));
}

LoadedLibrary::~LoadedLibrary() { dlclose(handle_); }

void* LoadedLibrary::Symbol(const char* name) const {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("missing export ") + name);
    }
    return symbol;
}

void LoadedLibrary::Execute(GridMeshJob& job, RangeScript& script, int32_t worker) const {
    // The script serves as both the range data and the patch data.
    entry_(&job, nullptr, &script, &script, worker);
}

}  // namespace gridmesh::e2e
