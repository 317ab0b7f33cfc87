// A minimal host for end-to-end tests: loads the built libgridmesh.so with
// dlopen, serves the five services by name, hands out a scripted list of
// ranges on the calling thread, and turns native_abort into a C++ exception
// that unwinds through the library's frames.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boundary/job_abi.h"

namespace gridmesh::e2e {

struct HostException : std::runtime_error {
    HostException(std::string type, std::string text)
        : std::runtime_error(type + ": " + text),
          typeName(std::move(type)),
          message(std::move(text)) {}
    std::string typeName;
    std::string message;
};

// Ranges handed to one entry call, in order; bounds a patch sets per view.
struct RangeScript {
    std::vector<std::pair<int32_t, int32_t>> ranges;
    size_t next = 0;
    bool restrictOutputs = false;  // vertices, uvs, normals to [begin, end-1]
    int32_t uvsShrink = 0;         // narrows the uvs view further at its top
};

struct ServiceLog {
    std::vector<std::string> resolved;
    int readChecks = 0;
    int writeChecks = 0;
    bool raiseOnCheck = false;
};

ServiceLog& Log();

// The resolver handed to native.initialize; logs every name asked.
void* ResolveService(const char* name);

using EntryFn = GridMeshEntryPointFn;
using InitializeFn = GridMeshInitializeFn;

class LoadedLibrary {
public:
    LoadedLibrary();
    ~LoadedLibrary();
    void* Symbol(const char* name) const;
    // One entry call that takes the script's ranges until none is left.
    void Execute(GridMeshJob& job, RangeScript& script, int32_t worker = 0) const;

private:
    void* handle_;
    EntryFn entry_;
};

}  // namespace gridmesh::e2e
