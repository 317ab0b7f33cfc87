// A loaded and initialised job library: its handle and the exports the host
// calls. Internal to the host.
#pragma once

#include <cstdint>
#include <string>

#include "boundary/host_services.h"
#include "host/gridmesh_host.h"

namespace gridmesh::host {

// Export names, shared with the job library's build.
inline constexpr const char kJobHash[] = "c2ea85586f916effc3761abaabdf200d";
inline constexpr const char kInitializeExport[] = "native.initialize";
inline constexpr const char kInitializeExternalsExport[] =
    "native.initialize.externals.c2ea85586f916effc3761abaabdf200d";
inline constexpr const char kInitializeStaticsExport[] =
    "native.initialize.statics.c2ea85586f916effc3761abaabdf200d";
inline constexpr const char kEntryPointExport[] = "c2ea85586f916effc3761abaabdf200d";

using InitializeFn = void (*)(HostResolver resolver);
using InitializeStaticsFn = void (*)();
using EntryPointFn = void (*)(void* job, void* ignored, void* rangePatchData, void* workRanges,
                              int32_t workerIndex);

struct JobLibrary::Impl {
    std::string path;
    void* handle = nullptr;
    InitializeFn initialize = nullptr;
    InitializeFn initializeExternals = nullptr;
    InitializeStaticsFn initializeStatics = nullptr;
    EntryPointFn entryPoint = nullptr;

    explicit Impl(std::string path);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

}  // namespace gridmesh::host
