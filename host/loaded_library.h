// A loaded and initialised job library: its handle and the exports the host
// calls. Internal to the host.
#pragma once

#include <cstdint>
#include <string>

#include "boundary/job_abi.h"
#include "host/gridmesh_host.h"

namespace gridmesh::host {

using InitializeFn = GridMeshInitializeFn;
using InitializeStaticsFn = GridMeshInitializeStaticsFn;
using EntryPointFn = GridMeshEntryPointFn;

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
