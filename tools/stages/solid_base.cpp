#include "tools/stages/solid_base.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tools/tool_error.h"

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

float LowestUsedHeight(const IndexedMesh& mesh) {
    float lowest = std::numeric_limits<float>::infinity();
    for (uint32_t i : mesh.indices) {
        lowest = std::min(lowest, mesh.vertices[i].y);
    }
    return lowest;
}

size_t CountUsed(const std::vector<uint32_t>& indices, size_t vertexCount) {
    std::vector<uint8_t> used(vertexCount);
    for (uint32_t i : indices) {
        used[i] = 1;
    }
    return size_t(std::count(used.begin(), used.end(), 1));
}

uint32_t AddVertex(IndexedMesh& mesh, Float3 position, Float3 normal, Float2 uv) {
    mesh.vertices.push_back(position);
    mesh.normals.push_back(normal);
    mesh.uvs.push_back(uv);
    return uint32_t(mesh.vertices.size() - 1);
}

}  // namespace

IndexedMesh AddSolidBase(const MeshView& surface, float depth) {
    if (!(depth > 0.0f) || !std::isfinite(depth)) {
        throw ToolError("--base needs a depth above 0");
    }
    IndexedMesh solid = IndexedCopy(surface);
    if (solid.indices.empty()) {
        throw ToolError("cannot build a base: every cell is a hole");
    }
    const float lowest = LowestUsedHeight(solid);
    const float bottom = lowest - depth;
    if (!(bottom < lowest) || !std::isfinite(bottom)) {
        throw ToolError("--base " + std::to_string(depth) +
                        " is lost in rounding below the lowest height " + std::to_string(lowest) +
                        "; give a larger depth");
    }
    const std::vector<uint64_t> outline = OutlineEdges(solid.indices, solid.vertices.size());
    const size_t surfaceIndices = solid.indices.size();
    // Every array's final size is known: reserved, none grows by doubling.
    const size_t surfaceVertices = CountUsed(solid.indices, solid.vertices.size());
    const size_t vertexCount = solid.vertices.size() + 4 * outline.size() + surfaceVertices;
    solid.vertices.reserve(vertexCount);
    solid.normals.reserve(vertexCount);
    solid.uvs.reserve(vertexCount);
    solid.indices.reserve(2 * surfaceIndices + 6 * outline.size());

    // Walls: a quad below each outline edge a -> b, with its own vertices
    // so the walls shade flat; wound b, a, a' and b, a', b' to face outwards.
    for (uint64_t edge : outline) {
        const uint32_t a = uint32_t(edge >> 32), b = uint32_t(edge);
        const Float3 pa = solid.vertices[a], pb = solid.vertices[b];
        const float dx = pb.x - pa.x, dz = pb.z - pa.z, length = std::sqrt(dx * dx + dz * dz);
        const Float3 out{-dz / length, 0.0f, dx / length};
        const Float2 uva = solid.uvs[a], uvb = solid.uvs[b];
        const uint32_t ta = AddVertex(solid, pa, out, uva), tb = AddVertex(solid, pb, out, uvb);
        const uint32_t ba = AddVertex(solid, {pa.x, bottom, pa.z}, out, uva);
        const uint32_t bb = AddVertex(solid, {pb.x, bottom, pb.z}, out, uvb);
        solid.indices.insert(solid.indices.end(), {tb, ta, ba, tb, ba, bb});
    }
    // Bottom: the surface's triangles laid flat and reversed, so its edges
    // meet the walls' lower edges one for one.
    std::vector<uint32_t> below(surface.vertices.size(), std::numeric_limits<uint32_t>::max());
    const Float3 down{0.0f, -1.0f, 0.0f};
    for (size_t t = 0; t + 3 <= surfaceIndices; t += 3) {
        uint32_t corners[3];
        for (int k = 0; k < 3; ++k) {
            const uint32_t v = solid.indices[t + size_t(k)];
            if (below[v] == std::numeric_limits<uint32_t>::max()) {
                const Float3 p = solid.vertices[v];
                below[v] = AddVertex(solid, {p.x, bottom, p.z}, down, solid.uvs[v]);
            }
            corners[k] = below[v];
        }
        solid.indices.insert(solid.indices.end(), {corners[0], corners[2], corners[1]});
    }
    OrderForDrawing(solid);
    return solid;
}

}  // namespace gridmesh::tool
