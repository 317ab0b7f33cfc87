// JobLibrary: opens a job library, checks its four exports and initialises it
// with the host's resolver.

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "host/loaded_library.h"
#include "host/services.h"

namespace gridmesh::host {
namespace {

// dlopen hands out one handle per loaded file, so JobLibrary objects on the
// same file share that library's service table. Only the first of them
// initialises it: initialising again would rewrite the table while another
// object's run reads it. The services are the same functions for every
// object, so the first initialisation serves them all.
class InitialisedLibraries {
public:
    // Runs `initialize` unless the handle is already in use; throws when it
    // asks for a service the host does not have.
    void Acquire(void* handle, InitializeFn initialize, const std::string& path) {
        std::lock_guard lock(mutex_);
        int& users = users_[handle];
        if (users == 0) {
            ServiceRequests requests;
            initialize(&ResolveHostService);
            if (requests.sawUnknownName()) {
                users_.erase(handle);
                throw HostError("job library '" + path + "' asked for unknown host service '" +
                                requests.unknownName() + "'");
            }
        }
        ++users;
    }

    void Release(void* handle) {
        std::lock_guard lock(mutex_);
        auto found = users_.find(handle);
        if (found != users_.end() && --found->second == 0) {
            users_.erase(found);
        }
    }

private:
    std::mutex mutex_;
    std::map<void*, int> users_;
};

InitialisedLibraries& Registry() {
    static InitialisedLibraries registry;
    return registry;
}

template <typename Fn>
Fn FindExport(void* handle, const char* name, const std::string& path) {
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        throw HostError("job library '" + path + "' has no export '" + name + "'");
    }
    return reinterpret_cast<Fn>(address);
}

}  // namespace

JobError::JobError(std::string typeName, std::string message)
    : HostError(typeName + ": " + message),
      typeName_(std::move(typeName)),
      message_(std::move(message)) {}

JobLibrary::Impl::Impl(std::string libraryPath) : path(std::move(libraryPath)) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw HostError("cannot load job library '" + path +
                        "': " + (reason ? reason : "unknown error"));
    }
    try {
        initialize = FindExport<InitializeFn>(handle, GRIDMESH_EXPORT_INITIALIZE, path);
        initializeExternals =
            FindExport<InitializeFn>(handle, GRIDMESH_EXPORT_INITIALIZE_EXTERNALS, path);
        initializeStatics =
            FindExport<InitializeStaticsFn>(handle, GRIDMESH_EXPORT_INITIALIZE_STATICS, path);
        entryPoint = FindExport<EntryPointFn>(handle, GRIDMESH_EXPORT_ENTRY_POINT, path);
        Registry().Acquire(handle, initialize, path);
    } catch (...) {
        dlclose(handle);
        throw;
    }
}

JobLibrary::Impl::~Impl() {
    Registry().Release(handle);
    dlclose(handle);
}

JobLibrary::JobLibrary(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
JobLibrary::~JobLibrary() = default;
JobLibrary::JobLibrary(JobLibrary&&) noexcept = default;
JobLibrary& JobLibrary::operator=(JobLibrary&&) noexcept = default;

const std::string& JobLibrary::path() const { return impl_->path; }

}  // namespace gridmesh::host
