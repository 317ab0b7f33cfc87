#include "tools/stages/vertical_error.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tools/stages/grid_geometry.h"
#include "tools/stages/triangle_samples.h"

namespace gridmesh::tool {

namespace {

// The largest vertical distance between the samples in the triangle of
// samples `v` (any winding; none for a degenerate one), at their heights
// in `height`, and the plane through its corners at `corner`.
template <typename Heights>
double TriangleError(int64_t width, const Heights& height, int32_t (&v)[3], double (&corner)[3]) {
    const auto at = [&](int32_t s) { return SampleAt(s, width); };
    const int64_t turn = Orient(at(v[0]), at(v[1]), at(v[2]));
    if (turn == 0) {
        return 0.0;
    }
    if (turn < 0) {
        std::swap(v[1], v[2]);
        std::swap(corner[1], corner[2]);
    }
    double worst = 0.0;
    ForEachSampleIn(width, height, v, corner, [&](int64_t, double difference) {
        worst = std::max(worst, std::abs(difference));
    });
    return worst;
}

// The stored-surface measure over any source of the grid's heights: each
// triangle's corners read back from their stored positions, the samples
// inside at their own heights.
template <typename Heights>
double StoredError(int64_t width, const Heights& height, const IndexedMesh& mesh,
                   const PositionSteps& steps) {
    const int32_t perCell = steps.stepsPerCell;
    double worst = 0.0;
    for (size_t first = 0; first + 3 <= mesh.indices.size(); first += 3) {
        int32_t v[3];
        double corner[3];
        for (size_t k = 0; k < 3; ++k) {
            const Float3& p = mesh.vertices[mesh.indices[first + k]];
            const int32_t x = steps.stored(p.x, 0), z = steps.stored(p.z, 2);
            if (x % perCell != 0 || z % perCell != 0) {
                throw ToolError("--compress: a vertex is stored off the grid's samples");
            }
            v[k] = int32_t(int64_t(z / perCell) * width + x / perCell);
            corner[k] = steps.value(steps.stored(p.y, 1), 1);
        }
        worst = std::max(worst, TriangleError(width, height, v, corner));
    }
    return worst;
}

}  // namespace

double MeasureVerticalError(const MeshView& full, std::span<const uint32_t> sampleTriangles) {
    const int64_t width = full.grid.width;
    const VertexHeights heights{full.vertices.data()};
    double worst = 0.0;
    for (size_t first = 0; first + 3 <= sampleTriangles.size(); first += 3) {
        int32_t v[3] = {int32_t(sampleTriangles[first]), int32_t(sampleTriangles[first + 1]),
                        int32_t(sampleTriangles[first + 2])};
        double corner[3] = {heights(v[0]), heights(v[1]), heights(v[2])};
        worst = std::max(worst, TriangleError(width, heights, v, corner));
    }
    return worst;
}

double MeasureStoredError(const MeshView& full, const IndexedMesh& mesh,
                          const PositionSteps& steps) {
    return StoredError(full.grid.width, VertexHeights{full.vertices.data()}, mesh, steps);
}

double MeasureStoredError(GridSize grid, std::span<const float> heights, const IndexedMesh& mesh,
                          const PositionSteps& steps) {
    const auto height = [&](int64_t s) { return double(heights[size_t(s)]); };
    return StoredError(grid.width, height, mesh, steps);
}

}  // namespace gridmesh::tool
