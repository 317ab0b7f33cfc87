/*
 * Holds one window's open output files and puts them in place together. The constructor opens the
 * mesh, and opens each optional file only when its path is non-empty. commit first commits the
 * sidecars one by one, then hands the rest to CommitTogether with the mesh last in the list.
 */
#include "tools/run_files.h"

#include <utility>

namespace gridmesh::tool {

RunFiles::RunFiles(const RunFilePaths& paths) : mesh(paths.mesh) {
    if (!paths.gltfBuffer.empty()) {
        buffer.emplace(paths.gltfBuffer);
    }
    if (!paths.normalMap.empty()) {
        normalMap.emplace(paths.normalMap);
    }
    if (!paths.hillshade.empty()) {
        hillshade.emplace(paths.hillshade);
    }
    if (!paths.slope.empty()) {
        slope.emplace(paths.slope);
    }
}

uint64_t RunFiles::meshBytes() {
    // A .gltf's byte count includes its .bin buffer.
    return mesh.bytesWritten() + (buffer ? buffer->bytesWritten() : 0);
}

void RunFiles::commit() {
    for (auto& sidecar : sidecars_) {
        sidecar->commit();
    }
    // Files that are not open are passed as null entries.
    CommitTogether({normalMap ? &*normalMap : nullptr, hillshade ? &*hillshade : nullptr,
                    slope ? &*slope : nullptr, buffer ? &*buffer : nullptr, &mesh});
}

void RunFiles::keepSidecars(std::vector<std::unique_ptr<OutputFile>> files) {
    for (auto& file : files) {
        sidecars_.push_back(std::move(file));
    }
}

bool RunFiles::anyOnStandardOutput() const {
    return mesh.isStandardOutput() || (normalMap && normalMap->isStandardOutput()) ||
           (hillshade && hillshade->isStandardOutput()) || (slope && slope->isStandardOutput());
}

}  // namespace gridmesh::tool
