// The mesh as the stages and writers see it: the host's output arrays for
// one grid, or a mesh made from them, and the orders its cells and
// triangles are visited in.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/grid_size.h"

namespace gridmesh::tool {

using host::Float2;
using host::Float3;

// A vertex tangent: the direction of increasing u, and in w the sign that
// turns cross(normal, tangent) into the direction of decreasing v.
struct Float4 {
    float x, y, z, w;
};

// The job's output arrays for one grid, as the host holds them, or a mesh
// made from them with its own vertices and a triangle list.
struct MeshView {
    GridSize grid;
    std::span<const Float3> vertices;  // grid.samples() each, or any number with a triangle list
    std::span<const Float2> uvs;
    std::span<const Float3> normals;
    std::span<const int32_t> triangles;  // six per cell; all zero for a cell that is off
    std::span<const uint32_t> triangleList =
        {};  // when not empty: three per triangle, used instead
    // Vertices, uvs and normals may be fewer than grid.samples() when unused
    // ones have been dropped; the triangles index into what is there.
    std::string assetExtras = {};  // a JSON object for the GLB's asset.extras; empty for none
    std::optional<std::array<double, 3>> translation = {};  // the glTF node's, for a tile's offset
    // glTF only, both or neither: one tangent per vertex (TANGENT) and the
    // PNG of the material's tangent-space normalTexture.
    std::span<const Float4> tangents = {};
    std::span<const uint8_t> normalTexturePng = {};
};

// A cell is on when its six triangle entries are not all zero.
inline bool IsOnCell(const int32_t* entries) {
    for (int k = 0; k < 6; ++k) {
        if (entries[k] != 0) {
            return true;
        }
    }
    return false;
}

// Calls visit(entries) with the six triangle entries of each on cell, in
// cell order; off cells are skipped.
template <typename Visit>
void ForEachOnCell(std::span<const int32_t> triangles, Visit&& visit) {
    for (size_t first = 0; first + 6 <= triangles.size(); first += 6) {
        const int32_t* entries = triangles.data() + first;
        if (IsOnCell(entries)) {
            visit(entries);
        }
    }
}

// Cells are drawn in vertical strips this many cells wide, row by row
// within a strip: the two rows of vertices a strip's row uses (16) stay in
// a 16-entry vertex cache, so each vertex is transformed about once (about
// 0.6 per triangle) instead of twice as in plain cell order.
inline constexpr int64_t kStripCells = 7;

// Calls visit(entries) with the six triangle entries of each on cell of the
// grid, in strip order.
template <typename Visit>
void ForEachOnCellInStrips(const MeshView& mesh, Visit&& visit) {
    const int64_t columns = mesh.grid.width - 1, rows = mesh.grid.depth - 1;
    for (int64_t first = 0; first < columns; first += kStripCells) {
        const int64_t end = std::min(columns, first + kStripCells);
        for (int64_t z = 0; z < rows; ++z) {
            const int32_t* row = mesh.triangles.data() + 6 * z * columns;
            for (int64_t x = first; x < end; ++x) {
                if (IsOnCell(row + 6 * x)) {
                    visit(row + 6 * x);
                }
            }
        }
    }
}

// Calls visit(corners) with the three vertex indices of each triangle: those
// of the on cells in strip order, or the triangle list's.
template <typename Visit>
void ForEachTriangle(const MeshView& mesh, Visit&& visit) {
    if (!mesh.triangleList.empty()) {
        for (size_t first = 0; first + 3 <= mesh.triangleList.size(); first += 3) {
            const uint32_t* t = mesh.triangleList.data() + first;
            const int32_t corners[3] = {int32_t(t[0]), int32_t(t[1]), int32_t(t[2])};
            visit(corners);
        }
        return;
    }
    ForEachOnCellInStrips(mesh, [&](const int32_t* entries) {
        visit(entries);
        visit(entries + 3);
    });
}

}  // namespace gridmesh::tool
