#include "tools/gridmesh.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <type_traits>

namespace gridmesh::tool {
namespace {

// The compressed GLB draws cells in vertical strips this many cells wide,
// their rows alternately left to right and right to left: each row starts
// beside the cell the last one ended on, so the index codec finds an edge
// it has just seen for nearly every triangle, and a strip's two rows of
// vertices (14) stay in a 16-entry vertex cache. The files come out
// smaller than the vertex-cache optimiser's order makes them, and no
// optimiser runs.
constexpr int64_t kDrawingStripCells = 6;

// Calls visit(entries) with the six triangle entries of each on cell, in
// that order.
template <typename Visit>
void ForEachOnCellInDrawingStrips(const MeshView& mesh, Visit&& visit) {
    const int64_t columns = mesh.grid.width - 1, rows = mesh.grid.depth - 1;
    for (int64_t first = 0; first < columns; first += kDrawingStripCells) {
        const int64_t end = std::min(columns, first + kDrawingStripCells);
        for (int64_t z = 0; z < rows; ++z) {
            const int32_t* row = mesh.triangles.data() + 6 * z * columns;
            const bool leftward = z % 2 == 1;
            for (int64_t i = first; i < end; ++i) {
                const int64_t x = leftward ? first + end - 1 - i : i;
                if (IsOnCell(row + 6 * x)) {
                    visit(row + 6 * x);
                }
            }
        }
    }
}

// Renumbers the vertices in the order the triangles first use them; returns
// each vertex's new number (~0u for unused ones) and sets `kept` to how many
// are used. One pass where the optimiser's fetch remap and index remap take
// two.
std::vector<unsigned int> NumberByFirstUse(std::vector<uint32_t>& indices, size_t vertexCount,
                                           size_t& kept) {
    std::vector<unsigned int> remap(vertexCount, ~0u);
    unsigned int next = 0;
    for (uint32_t& index : indices) {
        unsigned int& number = remap[index];
        if (number == ~0u) {
            number = next++;
        }
        index = number;
    }
    kept = next;
    return remap;
}

// Reorders the triangles for the vertex cache, unless their order already
// suits it, then numbers the vertices in first-use order.
std::vector<unsigned int> OrderIndices(std::vector<uint32_t>& indices, size_t vertexCount,
                                       bool cacheOrdered, size_t& kept) {
    if (!cacheOrdered) {
        meshopt_optimizeVertexCache(indices.data(), indices.data(), indices.size(), vertexCount);
    }
    return NumberByFirstUse(indices, vertexCount, kept);
}

}  // namespace

std::vector<uint32_t> TriangleIndicesForDrawing(const MeshView& mesh) {
    if (!mesh.triangleList.empty()) {
        return TriangleIndices(mesh);
    }
    // Six per on cell: no more than the six entries of every cell.
    std::vector<uint32_t> indices(mesh.triangles.size());
    uint32_t* next = indices.data();
    ForEachOnCellInDrawingStrips(
        mesh, [&](const int32_t* entries) { next = std::copy(entries, entries + 6, next); });
    indices.resize(size_t(next - indices.data()));
    return indices;
}

void OrderForDrawing(IndexedMesh& mesh) {
    const size_t vertexCount = mesh.vertices.size();
    size_t kept = 0;
    const std::vector<unsigned int> remap =
        OrderIndices(mesh.indices, vertexCount, mesh.cacheOrdered, kept);
    const auto reorder = [&](auto& stream) {
        using Element = typename std::decay_t<decltype(stream)>::value_type;
        meshopt_remapVertexBuffer(stream.data(), stream.data(), vertexCount, sizeof(Element),
                                  remap.data());
        stream.resize(kept);
    };
    reorder(mesh.vertices);
    reorder(mesh.uvs);
    reorder(mesh.normals);
    mesh.cacheOrdered = true;
}

DrawingOrder DrawingOrderOf(const MeshView& mesh) {
    DrawingOrder order;
    order.indices = TriangleIndicesForDrawing(mesh);
    size_t kept = 0;
    const std::vector<unsigned int> remap =
        OrderIndices(order.indices, mesh.vertices.size(), mesh.triangleList.empty(), kept);
    order.sources.resize(kept);
    for (size_t v = 0; v < remap.size(); ++v) {
        if (remap[v] != ~0u) {
            order.sources[remap[v]] = uint32_t(v);
        }
    }
    return order;
}

}  // namespace gridmesh::tool
