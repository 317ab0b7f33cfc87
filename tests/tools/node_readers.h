// Where the independent npm readers of the command's files are: node and a
// node_modules directory holding the packages a test needs. The
// environment (GRIDMESH_NODE, GRIDMESH_NODE_MODULES) comes first, then what
// CMake found, then the default build tree's npm/node_modules, where
// ./scripts/test installs them. A test skips itself when they are missing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace gridmesh::tool::testing {

inline std::string EnvironmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The node program, or empty when there is none to run.
inline std::string NodeProgram() {
    const std::string node = EnvironmentOr("GRIDMESH_NODE", GRIDMESH_NODE_EXECUTABLE);
    return !node.empty() && access(node.c_str(), X_OK) == 0 ? node : std::string();
}

// The first node_modules directory holding every one of `packages`; empty
// if none does.
inline std::string NodeModulesWith(std::initializer_list<const char*> packages) {
    for (const std::string& dir : {EnvironmentOr("GRIDMESH_NODE_MODULES", GRIDMESH_NODE_MODULES),
                                   std::string(GRIDMESH_DEFAULT_NODE_MODULES)}) {
        bool all = !dir.empty();
        for (const char* package : packages) {
            all = all && std::filesystem::exists(std::filesystem::path(dir) / package);
        }
        if (all) {
            return dir;
        }
    }
    return "";
}

}  // namespace gridmesh::tool::testing
