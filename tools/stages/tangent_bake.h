// The full grid's normals baked into a tangent-space normal map for a
// simplified mesh: glTF viewers shade the simplified mesh with the map as
// they would shade the full grid.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

struct TangentSpaceMap {
    std::vector<Float4> tangents;  // one per vertex of the simplified mesh
    GridSize size;                 // texels across (u) and down (v)
    std::vector<uint8_t> rgb;      // three bytes a texel, row 0 at v = 0
};

// Per vertex of `mesh`: the direction of increasing u (along the grid's
// rows) on the surface, in the row's vertical plane and across the vertex
// normal, and w = +1 when cross(normal, tangent)
// points to decreasing v (the grid's first row), as glTF's normal textures
// expect (green up in the image), else -1. Vertices must be grid samples
// with their texture coordinates; `full` gives the grid's directions.
std::vector<Float4> VertexTangents(const MeshView& full, const IndexedMesh& mesh);

// Bakes `full`'s normals (the job's arrays for the whole grid, vertex i
// being sample i) into a map of `size` texels over `mesh`, which was
// simplified from it. Each texel holds, at its centre's texture coordinate,
// the full grid's normal (interpolated over the grid's triangle there) in
// the frame a viewer interpolates from the simplified triangle's vertex
// normals and tangents, so normalize(T x + B y + N z) gives it back.
// Texels over no triangle (holes) hold the unperturbed normal (0, 0, 1).
TangentSpaceMap BakeTangentSpaceMap(const MeshView& full, const IndexedMesh& mesh, GridSize size);

}  // namespace gridmesh::tool
