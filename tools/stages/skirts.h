// Skirts: a strip hanging straight down from every open edge of a tile's
// mesh (its outline and the rims of its holes), so that where a tile meets
// a neighbour of another level, whose border heights differ by up to both
// tiles' errors, the gap between them is closed by a wall instead of
// showing what lies behind the terrain.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Adds a skirt `depth` deep (in the units of the positions, downwards along
// y) under every edge that only one triangle uses. Each open edge's vertex
// gets one copy `depth` lower, with its normal and texture coordinate, and
// two triangles facing outwards join the edge to the copies. Returns the
// number of open edges.
int64_t AddSkirts(IndexedMesh& mesh, float depth);

// The same with each open edge's vertex lowered by its own depth.
int64_t AddSkirts(IndexedMesh& mesh, const std::function<float(uint32_t vertex)>& depth);

// The same for an IndexedCopy of a grid's cells (their triangles in drawing
// order, each on its own cell's corners): when every cell is on, only the
// outline's cells are searched, which finds the same open edges in the
// same order without indexing every triangle's edges. Only the triangle
// count is checked: any other mesh of two triangles a cell gets wrong
// skirts, so only a copy made by IndexedCopy may come here.
int64_t AddSkirtsToGridCopy(IndexedMesh& mesh, const std::function<float(uint32_t vertex)>& depth);

}  // namespace gridmesh::tool
