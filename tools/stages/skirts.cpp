#include "tools/stages/skirts.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace gridmesh::tool {
namespace {

// Every triangle edge listed once, at the row of its lower vertex: its
// other vertex, the top bit set when it runs from the higher vertex down.
// Rows are short and each is read in order, where looking up every edge's
// reverse in its far end's row (or a hash set of every edge) took most of
// a level run's time.
class EdgesByLowerVertex {
public:
    static constexpr uint32_t kDown = 0x80000000u;  // vertices stay below it

    EdgesByLowerVertex(const std::vector<uint32_t>& indices, size_t vertices)
        : first_(vertices + 1) {
        ForEachEdge(indices, [&](uint32_t from, uint32_t to) { ++first_[std::min(from, to) + 1]; });
        for (size_t v = 0; v < vertices; ++v) {
            first_[v + 1] += first_[v];
        }
        entries_.resize(first_[vertices]);
        std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
        ForEachEdge(indices, [&](uint32_t from, uint32_t to) {
            entries_[next[std::min(from, to)]++] = from > to ? from | kDown : to;
        });
    }

    // The edges no edge runs along the other way, as (from, to), in no
    // particular order and each once; an edge from a vertex to itself is
    // never open.
    std::vector<uint64_t> open() const {
        std::vector<uint64_t> open;
        for (size_t v = 0; v + 1 < first_.size(); ++v) {
            const uint32_t* row = entries_.data() + first_[v];
            const size_t count = first_[v + 1] - first_[v];
            for (size_t i = 0; i < count; ++i) {
                const uint32_t other = row[i] & ~kDown;
                if (other != v && std::find(row, row + count, row[i] ^ kDown) == row + count) {
                    const bool down = (row[i] & kDown) != 0;
                    open.push_back(Key(down ? other : uint32_t(v), down ? uint32_t(v) : other));
                }
            }
        }
        std::ranges::sort(open);
        open.erase(std::unique(open.begin(), open.end()), open.end());
        return open;
    }

    static uint64_t Key(uint32_t from, uint32_t to) { return uint64_t{from} << 32 | to; }

    template <typename Visit>
    static void ForEachEdge(const std::vector<uint32_t>& indices, Visit&& visit) {
        for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
            visit(indices[t], indices[t + 1]);
            visit(indices[t + 1], indices[t + 2]);
            visit(indices[t + 2], indices[t]);
        }
    }

private:
    std::vector<uint32_t> first_;
    std::vector<uint32_t> entries_;
};

// The edges, from -> to in their triangle's winding, that no triangle
// walks the other way; in triangle order, so the output is deterministic.
std::vector<std::pair<uint32_t, uint32_t>> OpenEdges(const std::vector<uint32_t>& indices,
                                                     size_t vertices) {
    const std::vector<uint64_t> open = EdgesByLowerVertex(indices, vertices).open();
    std::vector<bool> starts(vertices, false);  // a vertex some open edge leaves
    for (const uint64_t key : open) {
        starts[size_t(key >> 32)] = true;
    }
    std::vector<std::pair<uint32_t, uint32_t>> inOrder;
    EdgesByLowerVertex::ForEachEdge(indices, [&](uint32_t from, uint32_t to) {
        if (starts[from] && std::ranges::binary_search(open, EdgesByLowerVertex::Key(from, to))) {
            inOrder.emplace_back(from, to);
        }
    });
    return inOrder;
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
