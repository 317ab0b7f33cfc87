#include "tools/gridmesh.h"

namespace gridmesh::tool {

MeshView IndexedMesh::view() const { return {grid, vertices, uvs, normals, {}, indices}; }

std::vector<uint32_t> TriangleIndices(const MeshView& mesh) {
    // Six indices per on cell (no more than the six entries of every cell), or
    // the list's own.
    std::vector<uint32_t> indices(mesh.triangleList.empty() ? mesh.triangles.size()
                                                            : mesh.triangleList.size());
    uint32_t* next = indices.data();
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        next[0] = uint32_t(corners[0]);
        next[1] = uint32_t(corners[1]);
        next[2] = uint32_t(corners[2]);
        next += 3;
    });
    indices.resize(size_t(next - indices.data()));
    return indices;
}

IndexedMesh IndexedCopy(const MeshView& mesh) {
    IndexedMesh copy;
    copy.grid = mesh.grid;
    // Room for a vertex more under each of the outline's and a wall of two
    // triangles under each of its edges: a level tile's skirts are hung
    // without moving the arrays.
    const size_t outline = 2 * size_t(mesh.grid.width + mesh.grid.depth);
    copy.vertices.reserve(mesh.vertices.size() + outline);
    copy.normals.reserve(mesh.normals.size() + outline);
    copy.uvs.reserve(mesh.uvs.size() + outline);
    copy.vertices.assign(mesh.vertices.begin(), mesh.vertices.end());
    copy.normals.assign(mesh.normals.begin(), mesh.normals.end());
    copy.uvs.assign(mesh.uvs.begin(), mesh.uvs.end());
    copy.indices = TriangleIndicesForDrawing(mesh, 6 * outline);
    copy.cacheOrdered = mesh.triangleList.empty();
    return copy;
}

}  // namespace gridmesh::tool
