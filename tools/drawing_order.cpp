#include "tools/gridmesh.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <type_traits>

namespace gridmesh::tool {
namespace {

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

std::vector<uint32_t> TriangleIndicesForDrawing(const MeshView& mesh, size_t spare) {
    if (!mesh.triangleList.empty()) {
        std::vector<uint32_t> indices = TriangleIndices(mesh);
        indices.reserve(indices.size() + spare);
        return indices;
    }
    // Six per on cell: no more than the six entries of every cell.
    std::vector<uint32_t> indices;
    indices.reserve(mesh.triangles.size() + spare);
    indices.resize(mesh.triangles.size());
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
