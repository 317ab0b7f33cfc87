// Where to find libgridmesh.so when the caller names no path.

#include <cstdlib>
#include <filesystem>

#include "host/gridmesh_host.h"

#ifndef GRIDMESH_BUILD_LIBRARY_PATH
#error "the build passes GRIDMESH_BUILD_LIBRARY_PATH, the build tree's libgridmesh.so"
#endif

namespace gridmesh::host {

// The environment first (an installed or test copy), then the library beside
// the running program (an installed tool), then the build tree.
std::string DefaultLibraryPath() {
    if (const char* fromEnvironment = std::getenv("GRIDMESH_LIBRARY");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = program.parent_path() / "libgridmesh.so";
        if (std::filesystem::exists(beside, error)) {
            return beside.string();
        }
    }
    return GRIDMESH_BUILD_LIBRARY_PATH;
}

}  // namespace gridmesh::host
