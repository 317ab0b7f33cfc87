// Error-bounded simplification of the job's grid mesh: a triangulation of a
// subset of the samples whose largest vertical distance from every grid
// sample stays within a limit, built by greedy insertion into a Delaunay
// triangulation.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

struct SimplifyLimits {
    // Largest vertical distance from any grid sample to the mesh, in the
    // units of the positions (heights after scale).
    std::optional<double> maxError;
    // At most this many triangles in the mesh (those over holes, left out,
    // do not count); the mesh is the most accurate the greedy refinement
    // reaches within them.
    std::optional<int64_t> maxTriangles;
};

// Simplifies `full` (the job's output for one grid, holes as off cells).
// Every kept vertex is one of the grid's samples with its position, texture
// coordinate and normal copied bit for bit. The grid's outline stays a
// straight rectangle; with maxError, the samples kept on each side depend
// only on that side's samples and the limit, so neighbouring tiles meshed
// with the same limit share their edge vertices. Off cells stay uncovered
// and on cells covered. Triangles are wound like the job's (normals up) and
// come in vertex-cache order, vertices in first-use order. A large grid
// with no holes, limited by maxError alone, is refined in tiles on
// `threads` threads (0: one per core); the mesh does not depend on their
// number. Throws ToolError when no cell is on, or when maxTriangles is too
// few to keep the holes.
IndexedMesh SimplifyMesh(const MeshView& full, const SimplifyLimits& limits, unsigned threads = 0);

}  // namespace gridmesh::tool
