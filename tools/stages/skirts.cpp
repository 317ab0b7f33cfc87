#include "tools/stages/skirts.h"

#include <algorithm>
#include <cstdint>
#include <functional>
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

// Whether a triangle of `cell` (six indices, two triangles) walks from -> to.
bool Walks(const uint32_t* cell, uint32_t from, uint32_t to) {
    for (size_t t = 0; t < 6; t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            if (cell[t + k] == from && cell[t + (k == 2 ? 0 : k + 1)] == to) {
                return true;
            }
        }
    }
    return false;
}

// The triangles of a grid whose every cell is on, two per cell in drawing
// order (ForEachOnCellInDrawingStrips, as IndexedCopy leaves them), each
// using its own cell's corners.
class WholeGridCells {
public:
    WholeGridCells(const std::vector<uint32_t>& indices, GridSize grid)
        : indices_(indices), columns_(grid.width - 1), rows_(grid.depth - 1) {}

    bool holdsEveryCell() const {
        return columns_ > 0 && rows_ > 0 && indices_.size() == size_t(6 * columns_ * rows_);
    }

    // The open edges, as OpenEdges finds them: a cell edge only its own
    // cell and the cell across it can walk back, so only the outline's
    // cells, visited in triangle order, can hold one.
    std::vector<std::pair<uint32_t, uint32_t>> openEdges() const {
        std::vector<std::pair<uint32_t, uint32_t>> open;
        ForEachCellInStrips(columns_, rows_, kDrawingStripCells, true, [&](int64_t x, int64_t z) {
            if (z == 0 || z == rows_ - 1 || x == 0 || x == columns_ - 1) {
                addOpenEdges(x, z, open);
            }
        });
        return open;
    }

private:
    const uint32_t* cell(int64_t x, int64_t z) const {
        const int64_t first = x / kDrawingStripCells * kDrawingStripCells;
        const int64_t width = std::min(columns_, first + kDrawingStripCells) - first;
        const int64_t along = z % 2 == 1 ? first + width - 1 - x : x - first;
        return indices_.data() + 6 * (rows_ * first + z * width + along);
    }

    bool walkedBack(int64_t x, int64_t z, uint32_t from, uint32_t to) const {
        return Walks(cell(x, z), to, from) || (x > 0 && Walks(cell(x - 1, z), to, from)) ||
               (x + 1 < columns_ && Walks(cell(x + 1, z), to, from)) ||
               (z > 0 && Walks(cell(x, z - 1), to, from)) ||
               (z + 1 < rows_ && Walks(cell(x, z + 1), to, from));
    }

    void addOpenEdges(int64_t x, int64_t z,
                      std::vector<std::pair<uint32_t, uint32_t>>& open) const {
        const uint32_t* c = cell(x, z);
        for (size_t t = 0; t < 6; t += 3) {
            for (size_t k = 0; k < 3; ++k) {
                const uint32_t from = c[t + k], to = c[t + (k == 2 ? 0 : k + 1)];
                if (from != to && !walkedBack(x, z, from, to)) {
                    open.emplace_back(from, to);
                }
            }
        }
    }

    const std::vector<uint32_t>& indices_;
    int64_t columns_, rows_;
};

// Hangs a wall under each open edge: every vertex on one gets a copy lowered
// by its depth, numbered in the order the edges first reach it; the arrays
// grow once, to their final size.
int64_t HangSkirts(IndexedMesh& mesh, const std::vector<std::pair<uint32_t, uint32_t>>& open,
                   const std::function<float(uint32_t vertex)>& depth) {
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> lowered(mesh.vertices.size(), kNone);
    std::vector<uint32_t> copied;  // the vertex each new one copies, in order
    for (const auto& [from, to] : open) {
        for (const uint32_t vertex : {from, to}) {
            if (lowered[vertex] == kNone) {
                lowered[vertex] = uint32_t(mesh.vertices.size() + copied.size());
                copied.push_back(vertex);
            }
        }
    }
    mesh.vertices.reserve(mesh.vertices.size() + copied.size());
    mesh.normals.reserve(mesh.normals.size() + copied.size());
    mesh.uvs.reserve(mesh.uvs.size() + copied.size());
    mesh.indices.reserve(mesh.indices.size() + 6 * open.size());
    for (const uint32_t vertex : copied) {
        Float3 position = mesh.vertices[vertex];
        position.y -= depth(vertex);
        mesh.vertices.push_back(position);
        mesh.normals.push_back(mesh.normals[vertex]);
        mesh.uvs.push_back(mesh.uvs[vertex]);
    }
    // With the mesh's triangles facing up, (from, from', to) and
    // (to, from', to') face away from the triangle the edge belongs to.
    for (const auto& [from, to] : open) {
        const uint32_t fromLow = lowered[from], toLow = lowered[to];
        mesh.indices.insert(mesh.indices.end(), {from, fromLow, to, to, fromLow, toLow});
    }
    return int64_t(open.size());
}

}  // namespace

int64_t AddSkirts(IndexedMesh& mesh, float depth) {
    return AddSkirts(mesh, [depth](uint32_t) { return depth; });
}

int64_t AddSkirts(IndexedMesh& mesh, const std::function<float(uint32_t vertex)>& depth) {
    return HangSkirts(mesh, OpenEdges(mesh.indices, mesh.vertices.size()), depth);
}

int64_t AddSkirtsToGridCopy(IndexedMesh& mesh, const std::function<float(uint32_t vertex)>& depth) {
    const WholeGridCells cells(mesh.indices, mesh.grid);
    if (!cells.holdsEveryCell()) {
        return AddSkirts(mesh, depth);
    }
    return HangSkirts(mesh, cells.openEdges(), depth);
}

}  // namespace gridmesh::tool
