// The files one window of a run writes: the mesh (and a .gltf's buffer),
// the images and their sidecars, opened before the long work starts and
// put in place together at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

// Where they go; an empty path: no such file.
struct RunFilePaths {
    std::string mesh = {};
    std::string gltfBuffer = {};  // a .gltf's .bin
    std::string normalMap = {};
    std::string hillshade = {};
    std::string slope = {};
};

class RunFiles {
public:
    // Opens (and so checks) every file named, the mesh first.
    explicit RunFiles(const RunFilePaths& paths);

    uint64_t meshBytes();

    // Every file is complete and closed before any replaces its target, so
    // any failure up to the renames leaves every target as it was. The mesh
    // is renamed last: a mesh newer than the run means all are done.
    void commit();

    // World files and .aux.xml beside placed PNGs, committed with them.
    void keepSidecars(std::vector<std::unique_ptr<OutputFile>> files);

    // The summary must not run into a mesh or image streamed to stdout.
    bool anyOnStandardOutput() const;

    OutputFile mesh;
    std::optional<OutputFile> buffer;  // a .gltf's .bin
    std::optional<OutputFile> normalMap;
    std::optional<OutputFile> hillshade;
    std::optional<OutputFile> slope;

private:
    std::vector<std::unique_ptr<OutputFile>> sidecars_;
};

}  // namespace gridmesh::tool
