#include "tools/stages/simplify.h"

#include <limits>
#include <optional>

#include "tools/gridmesh.h"
#include "tools/stages/greedy_triangulation.h"
#include "tools/stages/tiled_refinement.h"

namespace gridmesh::tool {
namespace {

// One refinement over the whole grid: holes, and a triangle budget, need it.
IndexedMesh RefineWholeGrid(const MeshView& full, const SimplifyLimits& limits) {
    std::optional<int64_t> fitting;
    {
        GreedyTriangulation triangulation(full);
        fitting = triangulation.refine(limits, std::numeric_limits<int64_t>::max());
        if (!fitting) {
            return triangulation.collect();
        }
    }
    // The last insertion forced splits past the budget. Refinement is
    // deterministic: a fresh run stopped before that insertion fits.
    GreedyTriangulation again(full);
    again.refine(limits, *fitting);
    return again.collect();
}

}  // namespace

IndexedMesh SimplifyMesh(const MeshView& full, const SimplifyLimits& limits, unsigned threads) {
    if (RefinesInTiles(full, limits, kRefinementTileCells)) {
        return MeshOfTiles(full, *limits.maxError, kRefinementTileCells, threads);
    }
    // The triangulation's state goes before the drawing order needs its own.
    IndexedMesh mesh = RefineWholeGrid(full, limits);
    OrderForDrawing(mesh);
    return mesh;
}

}  // namespace gridmesh::tool
