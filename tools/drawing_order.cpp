#include "tools/gridmesh.h"

#include <meshoptimizer.h>

#include <type_traits>

namespace gridmesh::tool {
namespace {

// Reorders the triangles for the vertex cache and renumbers their vertices
// in first-use order; returns each vertex's new number (~0u for unused ones)
// and sets `kept` to how many are used.
std::vector<unsigned int> OrderIndices(std::vector<uint32_t>& indices, size_t vertexCount,
                                       size_t& kept) {
    meshopt_optimizeVertexCache(indices.data(), indices.data(), indices.size(), vertexCount);
    std::vector<unsigned int> remap(vertexCount);
    kept =
        meshopt_optimizeVertexFetchRemap(remap.data(), indices.data(), indices.size(), vertexCount);
    meshopt_remapIndexBuffer(indices.data(), indices.data(), indices.size(), remap.data());
    return remap;
}

}  // namespace

void OrderForDrawing(IndexedMesh& mesh) {
    const size_t vertexCount = mesh.vertices.size();
    size_t kept = 0;
    const std::vector<unsigned int> remap = OrderIndices(mesh.indices, vertexCount, kept);
    const auto reorder = [&](auto& stream) {
        using Element = typename std::decay_t<decltype(stream)>::value_type;
        meshopt_remapVertexBuffer(stream.data(), stream.data(), vertexCount, sizeof(Element),
                                  remap.data());
        stream.resize(kept);
    };
    reorder(mesh.vertices);
    reorder(mesh.uvs);
    reorder(mesh.normals);
}

DrawingOrder DrawingOrderOf(const MeshView& mesh) {
    DrawingOrder order;
    order.indices = TriangleIndices(mesh);
    size_t kept = 0;
    const std::vector<unsigned int> remap = OrderIndices(order.indices, mesh.vertices.size(), kept);
    order.sources.resize(kept);
    for (size_t v = 0; v < remap.size(); ++v) {
        if (remap[v] != ~0u) {
            order.sources[remap[v]] = uint32_t(v);
        }
    }
    return order;
}

}  // namespace gridmesh::tool
