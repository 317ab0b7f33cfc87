// The simplifier's refinement of a large grid in tiles, several at once:
// each tile is triangulated and refined on its own, its sides inside the
// grid kept by the side rule so that neighbouring tiles meet without
// cracks, and the tiles' triangles together are the mesh.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/stages/greedy_triangulation.h"
#include "tools/stages/simplify.h"

namespace gridmesh::tool {

// Tiles have about this many cells a side. Fixed, not chosen from the
// thread count, so that the mesh is the same on any number of threads; the
// side rule's pieces, so that a side keeps the same samples tiled or not.
inline constexpr int64_t kRefinementTileCells = kSidePieceCells;

// The tiles of a grid with about `tileCells` cells a side, cut at
// SideCuts, neighbours sharing the column or row of samples between them;
// row by row.
std::vector<SampleWindow> RefinementTiles(GridSize grid, int64_t tileCells);

// Whether the simplification refines in tiles: with a limit on the error
// alone (a triangle budget is met by one refinement over the whole grid),
// no holes, and more than one tile.
bool RefinesInTiles(const MeshView& mesh, const SimplifyLimits& limits, int64_t tileCells);

// Refines every tile until each sample is within maxError, on `threads`
// threads (0: one per core); the triangles in tile order, each tile's in
// vertex-cache order.
RefinedTriangles RefineInTiles(const MeshView& mesh, double maxError, int64_t tileCells,
                               unsigned threads);
// The same from the grid's heights alone (its positions' y, packed row by
// row), with every cell on: what the job's other outputs are not needed for.
RefinedTriangles RefineInTiles(GridSize grid, std::span<const float> heights, double maxError,
                               int64_t tileCells, unsigned threads);

// Renumbers the vertices of a mesh of RefineInTiles's triangles in the
// order the triangles first use them: its drawing order, the triangles
// being in each tile's vertex-cache order already.
void NumberVerticesByFirstUse(IndexedMesh& mesh);

// The mesh RefineInTiles makes, in drawing order: triangles as it gives
// them, vertices in the order they are first used.
IndexedMesh MeshOfTiles(const MeshView& mesh, double maxError, int64_t tileCells, unsigned threads);

}  // namespace gridmesh::tool
