// A mesh with its own arrays, as the simplifier, the solid base and the
// compressed writer make and take them.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/mesh_view.h"

namespace gridmesh::tool {

// A mesh with its own vertex arrays and three indices per triangle.
struct IndexedMesh {
    GridSize grid;  // the grid it was made from
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<uint32_t> indices;
    double maxError = 0.0;  // measured over every grid sample of an on cell

    int64_t triangleCount() const { return int64_t(indices.size() / 3); }
    MeshView view() const;
};

// The triangles of `mesh` (cell layout or triangle list), three vertex
// indices each: the on cells' in strip order, or the list's own.
std::vector<uint32_t> TriangleIndices(const MeshView& mesh);

// A copy of `mesh` (cell layout or triangle list) with its own arrays, in
// the same vertex and triangle order.
IndexedMesh IndexedCopy(const MeshView& mesh);

}  // namespace gridmesh::tool
