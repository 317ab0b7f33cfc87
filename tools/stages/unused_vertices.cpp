/*
 * Compacts a grid mesh's vertices, texture coordinates and normals down to the samples used by on
 * cells, reading the triangle array as six entries per cell, and then rewrites those cells'
 * entries to the compacted positions.
 */
#include "tools/stages/unused_vertices.h"

#include <vector>

namespace gridmesh::tool {
int64_t DropUnusedVertices(GridSize grid, std::span<Float3> vertices, std::span<Float2> uvs,
                           std::span<Float3> normals, std::span<int32_t> triangles) {
    const size_t samples = size_t(grid.samples());
    bool everyCellOn = true;
    // The scan stops at the first cell IsOnCell rejects; if it finds none, every sample keeps its
    // place and the sample total is returned.
    for (size_t first = 0; everyCellOn && first + 6 <= triangles.size(); first += 6) {
        everyCellOn = IsOnCell(triangles.data() + first);
    }
    if (everyCellOn) {
        return int64_t(samples);
    }

    constexpr int32_t kUnused = -1;
    // Holds 0 for each used sample after the marking pass, and each kept sample's new position
    // after the move.
    std::vector<int32_t> newIndex(samples, kUnused);
    for (size_t first = 0; first + 6 <= triangles.size(); first += 6) {
        const int32_t* entries = triangles.data() + first;
        if (!IsOnCell(entries)) {
            continue;
        }
        for (int k = 0; k < 6; ++k) {
            newIndex[size_t(entries[k])] = 0;
        }
    }

    // Kept vertices only move towards the front, so one forward pass can
    // move them in place.
    int32_t kept = 0;
    for (size_t i = 0; i < samples; ++i) {
        if (newIndex[i] == kUnused) {
            continue;
        }
        vertices[size_t(kept)] = vertices[i];
        uvs[size_t(kept)] = uvs[i];
        normals[size_t(kept)] = normals[i];
        // Example: with samples 0, 2 and 3 of four used, they move to 0, 1 and 2, and 3 is
        // returned.
        newIndex[i] = kept++;
    }
    for (size_t first = 0; first + 6 <= triangles.size(); first += 6) {
        int32_t* entries = triangles.data() + first;
        if (!IsOnCell(entries)) {
            continue;
        }
        for (int k = 0; k < 6; ++k) {
            entries[k] = newIndex[size_t(entries[k])];
        }
    }
    return kept;
}

}  // namespace gridmesh::tool
