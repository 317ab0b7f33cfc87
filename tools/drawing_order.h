// The order triangles and vertices are written in: the GPU's vertex-cache
// order, vertices in first use.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/indexed_mesh.h"
#include "tools/mesh_view.h"

namespace gridmesh::tool {

// Reorders triangles for the GPU's vertex cache, then vertices in the order
// the triangles first use them (dropping unused ones).
void OrderForDrawing(IndexedMesh& mesh);

// The order OrderForDrawing gives a copy of a mesh, without copying its
// vertex arrays: for a full grid, whose arrays are the largest part.
struct DrawingOrder {
    std::vector<uint32_t>
        indices;  // three per triangle, numbering vertices as `sources` lists them
    std::vector<uint32_t> sources;  // the mesh's vertex for each vertex, in first-use order
};
DrawingOrder DrawingOrderOf(const MeshView& mesh);

}  // namespace gridmesh::tool
