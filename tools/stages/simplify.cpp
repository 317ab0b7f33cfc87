#include "tools/stages/simplify.h"

#include <limits>
#include <optional>

#include "tools/gridmesh.h"
#include "tools/stages/greedy_triangulation.h"

namespace gridmesh::tool {

IndexedMesh SimplifyMesh(const MeshView& full, const SimplifyLimits& limits) {
    // The triangulation's state goes before the drawing order needs its own.
    IndexedMesh mesh = [&] {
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
    }();
    OrderForDrawing(mesh);
    return mesh;
}

}  // namespace gridmesh::tool
