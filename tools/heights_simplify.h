// --max-error from the heights alone: the refinement needs only the grid's
// heights and scale, and the file only the kept samples' positions, texture
// coordinates and normals. So the job runs band by band of rows, each
// band's outputs read for its kept samples and given back, and the whole
// grid's outputs (32 bytes a sample and 24 a cell) are never held at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/stages/greedy_triangulation.h"

namespace gridmesh::tool {

// Whether `mesh`'s grid (heights read, holes cut) is one the simplifier
// refines in tiles under --max-error alone (larger than one tile, every
// cell on) and refines from its heights: every placed height is finite,
// so that a height the file cannot hold is reported by the check of the
// job's outputs before anything is refined, as it is over the whole grid.
bool RefinesFromHeights(host::GridMesh& mesh);

// The heights as the job places them (times the Y scale), row by row: the
// host's own heights when the scale leaves their bits as they are (a Y
// scale of 1), else a scaled copy.
class PlacedHeights {
public:
    explicit PlacedHeights(host::GridMesh& mesh);
    std::span<const float> heights() const { return heights_; }
    // Frees the copy; heights() is empty after.
    void release();

private:
    std::vector<float> copy_;
    std::span<const float> heights_;
};

// The lowest and highest of `heights`.
std::pair<float, float> HeightRange(std::span<const float> heights);

// The mesh of `triangles` (refined on `mesh`'s grid), as MeshOfTriangles
// makes it from the whole grid's outputs, bit for bit:
// the job is run over bands of rows, each checked as the whole grid's
// outputs are (`name` in the message), and gives the kept samples' values.
// Every cell must be on: each band's flags are set before its run. Leaves
// the mesh's outputs and cell flags discarded. Returns the job's thread count in
// `threads`.
IndexedMesh MeshOfKeptSamples(host::GridMesh& mesh, const host::JobLibrary& library,
                              const host::RunOptions& options, RefinedTriangles triangles,
                              std::string_view name, unsigned& threads);

}  // namespace gridmesh::tool
