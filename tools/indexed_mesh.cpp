#include "tools/gridmesh.h"

namespace gridmesh::tool {

MeshView IndexedMesh::view() const { return {grid, vertices, uvs, normals, {}, indices}; }

namespace {

// Appends three indices per triangle, with room reserved for them and `spare` more.
void AppendTriangleIndices(const MeshView& mesh, std::vector<uint32_t>& indices, size_t spare) {
    // Six indices per on cell (no more than the six entries of every cell), or
    // the list's own.
    const size_t first = indices.size(), most = mesh.triangleList.empty()
                                                    ? mesh.triangles.size()
                                                    : mesh.triangleList.size();
    indices.reserve(first + most + spare);
    indices.resize(first + most);
    uint32_t* next = indices.data() + first;
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        next[0] = uint32_t(corners[0]);
        next[1] = uint32_t(corners[1]);
        next[2] = uint32_t(corners[2]);
        next += 3;
    });
    indices.resize(size_t(next - indices.data()));
}

}  // namespace

std::vector<uint32_t> TriangleIndices(const MeshView& mesh) {
    std::vector<uint32_t> indices;
    AppendTriangleIndices(mesh, indices, 0);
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
    AppendTriangleIndices(mesh, copy.indices, 6 * outline);
    return copy;
}

}  // namespace gridmesh::tool
