// Shared by the host tests that run the real job library.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/gridmesh_host.h"

namespace gridmesh::host::testing {

// The build tree's libgridmesh.so, loaded once per test program.
inline const JobLibrary& Library() {
    static const JobLibrary library(DefaultLibraryPath());
    return library;
}

// Uneven heights and every kind of cell flag byte (bit 0 alone counts).
inline void FillTerrain(GridMesh& mesh) {
    auto heights = mesh.heights();
    for (size_t i = 0; i < heights.size(); ++i) {
        heights[i] = static_cast<float>((i * 2654435761u) % 1000) / 37.0f - 9.5f;
    }
    const uint8_t flags[] = {1, 0, 3, 2, 255, 1, 1};
    auto cells = mesh.quadFlags();
    for (size_t c = 0; c < cells.size(); ++c) {
        cells[c] = flags[c % sizeof flags];
    }
}

inline GridMesh Terrain(int32_t width, int32_t depth) {
    GridMesh mesh(width, depth, {1.5f, 0.75f, 2.0f});
    FillTerrain(mesh);
    return mesh;
}

// The four outputs as bytes, for exact comparisons.
struct Outputs {
    std::vector<uint8_t> vertices, uvs, normals, triangles;

    bool operator==(const Outputs&) const = default;
};

template <typename T>
std::vector<uint8_t> Bytes(std::span<const T> elements) {
    std::vector<uint8_t> bytes(elements.size_bytes());
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), elements.data(), bytes.size());
    }
    return bytes;
}

inline Outputs OutputsOf(const GridMesh& mesh) {
    return {Bytes(mesh.vertices()), Bytes(mesh.uvs()), Bytes(mesh.normals()),
            Bytes(mesh.triangles())};
}

inline constexpr const char kRestrictedSentence[] =
    "Read-write buffers of a parallel-for job may only read and write the element at the job "
    "index. "
    "Use double buffering to avoid race conditions from reading and writing the same elements in "
    "parallel within one job.";

}  // namespace gridmesh::host::testing
