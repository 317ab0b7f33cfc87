// Error-bounded simplification of the job's grid mesh: a triangulation of a
// subset of the samples whose largest vertical distance from every grid
// sample stays within a limit, built by greedy insertion into a Delaunay
// triangulation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/mesh_view.h"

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

// Simplifies `full` (the job's output for one grid, holes as off cells).
// Every kept vertex is one of the grid's samples with its position, texture
// coordinate and normal copied bit for bit. The grid's outline stays a
// straight rectangle; with maxError, the samples kept on each side depend
// only on that side's samples and the limit, so neighbouring tiles meshed
// with the same limit share their edge vertices. Off cells stay uncovered
// and on cells covered. Triangles are wound like the job's (normals up) and
// come in vertex-cache order, vertices in first-use order. Throws ToolError
// when no cell is on, or when maxTriangles is too few to keep the holes.
IndexedMesh SimplifyMesh(const MeshView& full, const SimplifyLimits& limits);

// The largest vertical distance between a grid sample and the triangle
// over it, for triangles given as three sample indices each (any winding;
// degenerate ones are skipped). Every sample inside or on a triangle counts.
double MeasureVerticalError(const MeshView& full, std::span<const uint32_t> sampleTriangles);

// The same with the triangles' corners at the heights given, one for each
// entry of `sampleTriangles` (a file's stored heights, say), the samples
// inside at their own.
double MeasureVerticalError(const MeshView& full, std::span<const uint32_t> sampleTriangles,
                            std::span<const double> cornerHeights);

// The triangles of `mesh` (cell layout or triangle list), three vertex
// indices each: the on cells' in strip order, or the list's own.
std::vector<uint32_t> TriangleIndices(const MeshView& mesh);

// A copy of `mesh` (cell layout or triangle list) with its own arrays, in
// the same vertex and triangle order.
IndexedMesh IndexedCopy(const MeshView& mesh);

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
