#include "tools/gridmesh.h"

namespace gridmesh::tool {

MeshView IndexedMesh::view() const { return {grid, vertices, uvs, normals, {}, indices}; }

std::vector<uint32_t> TriangleIndices(const MeshView& mesh) {
    std::vector<uint32_t> indices;
    // Six indices per on cell (no more than the six entries of every cell), or
    // the list's own.
    indices.reserve(mesh.triangleList.empty() ? mesh.triangles.size() : mesh.triangleList.size());
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        indices.insert(indices.end(),
                       {uint32_t(corners[0]), uint32_t(corners[1]), uint32_t(corners[2])});
    });
    return indices;
}

IndexedMesh IndexedCopy(const MeshView& mesh) {
    IndexedMesh copy;
    copy.grid = mesh.grid;
    copy.vertices.assign(mesh.vertices.begin(), mesh.vertices.end());
    copy.normals.assign(mesh.normals.begin(), mesh.normals.end());
    copy.uvs.assign(mesh.uvs.begin(), mesh.uvs.end());
    copy.indices = TriangleIndicesForDrawing(mesh);
    copy.cacheOrdered = mesh.triangleList.empty();
    return copy;
}

}  // namespace gridmesh::tool
