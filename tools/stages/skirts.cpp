#include "tools/stages/skirts.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace gridmesh::tool {
namespace {

uint64_t EdgeKey(uint32_t from, uint32_t to) { return uint64_t{from} << 32 | to; }

// The edges, from → to in their triangle's winding, that no triangle
// walks the other way; in triangle order, so the output is deterministic.
std::vector<std::pair<uint32_t, uint32_t>> OpenEdges(const std::vector<uint32_t>& indices) {
    std::unordered_set<uint64_t> edges;
    edges.reserve(indices.size());
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            edges.insert(EdgeKey(indices[t + k], indices[t + (k + 1) % 3]));
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> open;
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t from = indices[t + k], to = indices[t + (k + 1) % 3];
            if (!edges.contains(EdgeKey(to, from))) {
                open.emplace_back(from, to);
            }
        }
    }
    return open;
}

}  // namespace

int64_t AddSkirts(IndexedMesh& mesh, float depth) {
    const std::vector<std::pair<uint32_t, uint32_t>> open = OpenEdges(mesh.indices);
    std::unordered_map<uint32_t, uint32_t> lowered;
    const auto lower = [&](uint32_t vertex) {
        const auto [found, added] = lowered.try_emplace(vertex, uint32_t(mesh.vertices.size()));
        if (added) {
            Float3 position = mesh.vertices[vertex];
            position.y -= depth;
            mesh.vertices.push_back(position);
            mesh.normals.push_back(mesh.normals[vertex]);
            mesh.uvs.push_back(mesh.uvs[vertex]);
        }
        return found->second;
    };
    // With the mesh's triangles facing up, (from, from', to) and
    // (to, from', to') face away from the triangle the edge belongs to.
    for (const auto& [from, to] : open) {
        const uint32_t fromLow = lower(from), toLow = lower(to);
        mesh.indices.insert(mesh.indices.end(), {from, fromLow, to, to, fromLow, toLow});
    }
    return int64_t(open.size());
}

}  // namespace gridmesh::tool
