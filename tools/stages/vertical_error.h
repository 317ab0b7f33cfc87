// How far a mesh of grid samples departs vertically from the grid.
#pragma once

#include <cstdint>
#include <span>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// The largest vertical distance between a grid sample and the triangle
// over it, for triangles given as three sample indices each (any winding;
// degenerate ones are skipped). Every sample inside or on a triangle counts.
double MeasureVerticalError(const MeshView& full, std::span<const uint32_t> sampleTriangles);

// The largest vertical distance between a sample of `full` and the surface
// of `mesh` (made from `full`'s samples) as the compressed GLB stores it
// with `steps`: the simplifier's measure, taken on the stored positions.
// Throws ToolError when a corner is stored off the grid's samples.
double MeasureStoredError(const MeshView& full, const IndexedMesh& mesh,
                          const PositionSteps& steps);

// The same with the grid's heights alone (`heights` row-major over `grid`),
// for runs that keep no vertex arrays of the whole grid.
double MeasureStoredError(GridSize grid, std::span<const float> heights, const IndexedMesh& mesh,
                          const PositionSteps& steps);

}  // namespace gridmesh::tool
