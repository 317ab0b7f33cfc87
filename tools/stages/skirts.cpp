#include "tools/stages/skirts.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace gridmesh::tool {
namespace {

// Each vertex's edges out (to the next corner of a triangle it is in), as
// compressed rows: linear in the triangles, where a hash set of every edge
// took most of a level run's time.
class OutgoingEdges {
public:
    OutgoingEdges(const std::vector<uint32_t>& indices, size_t vertices) : first_(vertices + 1) {
        ForEachEdge(indices, [&](uint32_t from, uint32_t) { ++first_[from + 1]; });
        for (size_t v = 0; v < vertices; ++v) {
            first_[v + 1] += first_[v];
        }
        targets_.resize(first_[vertices]);
        std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
        ForEachEdge(indices, [&](uint32_t from, uint32_t to) { targets_[next[from]++] = to; });
    }

    bool contains(uint32_t from, uint32_t to) const {
        return std::find(targets_.begin() + first_[from], targets_.begin() + first_[from + 1],
                         to) != targets_.begin() + first_[from + 1];
    }

    template <typename Visit>
    static void ForEachEdge(const std::vector<uint32_t>& indices, Visit&& visit) {
        for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
            for (size_t k = 0; k < 3; ++k) {
                visit(indices[t + k], indices[t + (k + 1) % 3]);
            }
        }
    }

private:
    std::vector<uint32_t> first_;
    std::vector<uint32_t> targets_;
};

// The edges, from -> to in their triangle's winding, that no triangle
// walks the other way; in triangle order, so the output is deterministic.
std::vector<std::pair<uint32_t, uint32_t>> OpenEdges(const std::vector<uint32_t>& indices,
                                                     size_t vertices) {
    const OutgoingEdges edges(indices, vertices);
    std::vector<std::pair<uint32_t, uint32_t>> open;
    OutgoingEdges::ForEachEdge(indices, [&](uint32_t from, uint32_t to) {
        if (!edges.contains(to, from)) {
            open.emplace_back(from, to);
        }
    });
    return open;
}

}  // namespace

int64_t AddSkirts(IndexedMesh& mesh, float depth) {
    return AddSkirts(mesh, [depth](uint32_t) { return depth; });
}

int64_t AddSkirts(IndexedMesh& mesh, const std::function<float(uint32_t vertex)>& depth) {
    const std::vector<std::pair<uint32_t, uint32_t>> open =
        OpenEdges(mesh.indices, mesh.vertices.size());
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> lowered(mesh.vertices.size(), kNone);
    const auto lower = [&](uint32_t vertex) {
        if (lowered[vertex] == kNone) {
            lowered[vertex] = uint32_t(mesh.vertices.size());
            Float3 position = mesh.vertices[vertex];
            position.y -= depth(vertex);
            mesh.vertices.push_back(position);
            mesh.normals.push_back(mesh.normals[vertex]);
            mesh.uvs.push_back(mesh.uvs[vertex]);
        }
        return lowered[vertex];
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
