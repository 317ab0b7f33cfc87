// Leaves out of a mesh the vertices that no triangle uses (those of samples
// surrounded by holes), so files do not carry them and bounds fit the kept
// surface.
#pragma once

#include <cstdint>
#include <span>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Moves the vertices, texture coordinates and normals of used samples to the
// front of their arrays, in sample order, and rewrites the triangle entries
// of on cells to the new positions (off cells stay all zero). Returns the
// number of vertices kept; the arrays past it are left as they were. Works
// in place, with one int32 per sample of scratch, and not at all when every
// cell is on.
int64_t DropUnusedVertices(GridSize grid, std::span<Float3> vertices, std::span<Float2> uvs,
                           std::span<Float3> normals, std::span<int32_t> triangles);

}  // namespace gridmesh::tool
