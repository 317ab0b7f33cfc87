#include "tools/stages/solid_base.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

uint64_t EdgeKey(uint32_t from, uint32_t to) { return uint64_t(from) << 32 | to; }

// Directed edges of the surface whose reverse no triangle has: its outline,
// each edge in the winding of the triangle it belongs to, in (from, to)
// order. Edges are listed per starting vertex (a third of the memory and
// none of the sorting that one list of every edge would take), so finding
// a reverse edge reads a handful of entries.
std::vector<uint64_t> OutlineEdges(const std::vector<uint32_t>& indices, size_t vertexCount) {
    std::vector<uint32_t> first(vertexCount + 1, 0);  // a vertex's edges start here in `to`
    for (uint32_t v : indices) {
        ++first[v + 1];
    }
    for (size_t v = 0; v < vertexCount; ++v) {
        first[v + 1] += first[v];
    }
    std::vector<uint32_t> to(indices.size());
    {
        std::vector<uint32_t> filled(first.begin(), first.end() - 1);
        for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
            for (size_t k = 0; k < 3; ++k) {
                to[filled[indices[t + k]]++] = indices[t + (k + 1) % 3];
            }
        }
    }
    const auto has = [&](uint32_t from, uint32_t target) {
        return std::find(to.begin() + first[from], to.begin() + first[from + 1], target) !=
               to.begin() + first[from + 1];
    };
    std::vector<uint64_t> outline;
    for (uint32_t from = 0; from < vertexCount; ++from) {
        std::sort(to.begin() + first[from], to.begin() + first[from + 1]);
        for (uint32_t e = first[from]; e < first[from + 1]; ++e) {
            if (!has(to[e], from)) {
                outline.push_back(EdgeKey(from, to[e]));
            }
        }
    }
    return outline;
}

float LowestUsedHeight(const MeshView& surface, const std::vector<uint32_t>& indices) {
    float lowest = std::numeric_limits<float>::infinity();
    for (uint32_t i : indices) {
        lowest = std::min(lowest, surface.vertices[i].y);
    }
    return lowest;
}

// Renumbers the surface's vertices in the order its triangles first use
// them; returns each vertex's new number (kUnused for unused ones) and sets
// `used` to how many are used.
constexpr uint32_t kUnused = std::numeric_limits<uint32_t>::max();
std::vector<uint32_t> NumberInFirstUse(std::vector<uint32_t>& indices, size_t vertexCount,
                                       uint32_t& used) {
    std::vector<uint32_t> number(vertexCount, kUnused);
    used = 0;
    for (uint32_t& i : indices) {
        if (number[i] == kUnused) {
            number[i] = used++;
        }
        i = number[i];
    }
    return number;
}

// The surface's used vertices at their new numbers, and below each, at
// `bottomFirst` on, its copy on the bottom.
void CopySurfaceAndBottom(const MeshView& surface, const std::vector<uint32_t>& number,
                          uint32_t bottomFirst, float bottom, IndexedMesh& solid) {
    const Float3 down{0.0f, -1.0f, 0.0f};
    for (size_t v = 0; v < number.size(); ++v) {
        const uint32_t n = number[v];
        if (n == kUnused) {
            continue;
        }
        const Float3 p = surface.vertices[v];
        solid.vertices[n] = p;
        solid.normals[n] = surface.normals[v];
        solid.uvs[n] = surface.uvs[v];
        solid.vertices[bottomFirst + n] = {p.x, bottom, p.z};
        solid.normals[bottomFirst + n] = down;
        solid.uvs[bottomFirst + n] = surface.uvs[v];
    }
}

// Walls: a quad below each outline edge a -> b, with its own vertices from
// `first` on so the walls shade flat; wound b, a, a' and b, a', b' to face
// outwards, the vertices numbered in that order.
void AddWalls(const MeshView& surface, const std::vector<uint64_t>& outline, uint32_t first,
              float bottom, IndexedMesh& solid) {
    uint32_t next = first;
    for (uint64_t edge : outline) {
        const uint32_t a = uint32_t(edge >> 32), b = uint32_t(edge);
        const Float3 pa = surface.vertices[a], pb = surface.vertices[b];
        const float dx = pb.x - pa.x, dz = pb.z - pa.z, length = std::sqrt(dx * dx + dz * dz);
        const Float3 out{-dz / length, 0.0f, dx / length};
        const Float3 corners[4] = {pb, pa, {pa.x, bottom, pa.z}, {pb.x, bottom, pb.z}};
        const Float2 uvs[4] = {surface.uvs[b], surface.uvs[a], surface.uvs[a], surface.uvs[b]};
        for (int k = 0; k < 4; ++k) {
            solid.vertices[next + uint32_t(k)] = corners[k];
            solid.normals[next + uint32_t(k)] = out;
            solid.uvs[next + uint32_t(k)] = uvs[k];
        }
        solid.indices.insert(solid.indices.end(),
                             {next, next + 1, next + 2, next, next + 2, next + 3});
        next += 4;
    }
}

}  // namespace

// The solid is built in drawing order, so no vertex-cache pass runs over it:
// the surface's triangles in the order they are drawn (the grid's cells in
// strips, a simplified mesh's own), the walls in the outline's order, and the
// bottom in the surface's order, reversed in winding. Vertices come in the
// order the surface first uses them, then the walls', then the bottom's in
// the surface's numbering.
IndexedMesh AddSolidBase(const MeshView& surface, float depth) {
    if (!(depth > 0.0f) || !std::isfinite(depth)) {
        throw ToolError("--base needs a depth above 0");
    }
    IndexedMesh solid;
    solid.grid = surface.grid;
    solid.indices = TriangleIndices(surface);
    if (solid.indices.empty()) {
        throw ToolError("cannot build a base: every cell is a hole");
    }
    const float lowest = LowestUsedHeight(surface, solid.indices);
    const float bottom = lowest - depth;
    if (!(bottom < lowest) || !std::isfinite(bottom)) {
        throw ToolError("--base " + std::to_string(depth) +
                        " is lost in rounding below the lowest height " + std::to_string(lowest) +
                        "; give a larger depth");
    }
    const std::vector<uint64_t> outline = OutlineEdges(solid.indices, surface.vertices.size());
    const size_t surfaceIndices = solid.indices.size();
    uint32_t used = 0;
    std::vector<uint32_t> number = NumberInFirstUse(solid.indices, surface.vertices.size(), used);
    // Every array's final size is known: none grows by doubling. The
    // indices grow once, while the vertex arrays are not made yet.
    solid.indices.reserve(2 * surfaceIndices + 6 * outline.size());
    const uint32_t wallFirst = used, bottomFirst = used + uint32_t(4 * outline.size());
    const size_t vertexCount = size_t(bottomFirst) + used;
    solid.vertices.resize(vertexCount);
    solid.normals.resize(vertexCount);
    solid.uvs.resize(vertexCount);
    CopySurfaceAndBottom(surface, number, bottomFirst, bottom, solid);
    number = {};
    AddWalls(surface, outline, wallFirst, bottom, solid);
    // Bottom: the surface's triangles laid flat and reversed, so its edges
    // meet the walls' lower edges one for one.
    for (size_t t = 0; t + 3 <= surfaceIndices; t += 3) {
        const uint32_t* c = solid.indices.data() + t;
        const uint32_t corners[3] = {bottomFirst + c[0], bottomFirst + c[2], bottomFirst + c[1]};
        solid.indices.insert(solid.indices.end(), corners, corners + 3);
    }
    return solid;
}

double LongestFootprintSide(const MeshView& mesh) {
    float minX = INFINITY, maxX = -INFINITY, minZ = INFINITY, maxZ = -INFINITY;
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        for (size_t k = 0; k < 3; ++k) {
            const Float3& p = mesh.vertices[size_t(corners[k])];
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minZ = std::min(minZ, p.z);
            maxZ = std::max(maxZ, p.z);
        }
    });
    if (!(minX <= maxX)) {
        return 0.0;
    }
    return std::max(double(maxX) - minX, double(maxZ) - minZ);
}

}  // namespace gridmesh::tool
