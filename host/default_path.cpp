// Where to find libgridmesh.so when the caller names no path.

#include <cstdlib>
#include <filesystem>

#include "host/gridmesh_host.h"

// Defined by build_tree_library.cpp in programs run from the build tree, and
// nowhere else: weak, so that elsewhere its address is null.
extern "C" __attribute__((weak)) const char* GridMeshBuildTreeLibrary();

namespace gridmesh::host {

namespace {

constexpr const char kLibraryName[] = "libgridmesh.so";

// The first of `candidates` that exists, or an empty path.
std::filesystem::path FirstExisting(std::initializer_list<std::filesystem::path> candidates) {
    std::error_code error;
    for (const std::filesystem::path& candidate : candidates) {
        if (std::filesystem::exists(candidate, error)) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

// The environment first (an installed or test copy); then beside the running
// program, and in ../lib/gridmesh from it (the install layout, which the
// build tree mirrors for the gridmesh command); then the build tree's copy
// for tests and benchmarks; else the bare name, for dlopen's own search.
std::string DefaultLibraryPath() {
    if (const char* fromEnvironment = std::getenv("GRIDMESH_LIBRARY");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path directory = program.parent_path();
        const std::filesystem::path found = FirstExisting({
            directory / kLibraryName,
            directory.parent_path() / "lib" / "gridmesh" / kLibraryName,
        });
        if (!found.empty()) {
            return found.string();
        }
    }
    if (GridMeshBuildTreeLibrary != nullptr) {
        return GridMeshBuildTreeLibrary();
    }
    return kLibraryName;
}

}  // namespace gridmesh::host
