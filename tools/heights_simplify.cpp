#include "tools/heights_simplify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tools/stages/grid_geometry.h"
#include "tools/stages/mesh_check.h"
#include "tools/stages/tiled_refinement.h"
#include "tools/stages/triangle_samples.h"

namespace gridmesh::tool {
namespace {

// About this many bytes of the job's outputs a band: small beside the
// heights, large enough that the per-run costs stay small.
constexpr int64_t kBandBytes = int64_t{8} << 20;
constexpr int64_t kOutputBytesPerSample =
    int64_t(sizeof(Float3) + sizeof(Float2) + sizeof(Float3) + 6 * sizeof(int32_t));

int32_t BandRows(int32_t width) {
    return int32_t(std::max<int64_t>(1, kBandBytes / (kOutputBytesPerSample * width)));
}

// The kept samples in sample order: a vertex's number is its place here.
std::vector<int32_t> KeptSamples(const RefinedTriangles& triangles) {
    std::vector<int32_t> kept(triangles.corners);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

// Counter-clockwise in (x, z) is clockwise seen from above: reversed, the
// triangles face up like the job's.
std::vector<uint32_t> NumberedTriangles(const std::vector<int32_t>& kept,
                                        const RefinedTriangles& triangles) {
    const auto number = [&](int32_t s) {
        return uint32_t(std::lower_bound(kept.begin(), kept.end(), s) - kept.begin());
    };
    std::vector<uint32_t> indices;
    indices.reserve(triangles.corners.size());
    for (size_t i = 0; i + 3 <= triangles.corners.size(); i += 3) {
        const int32_t* v = triangles.corners.data() + i;
        indices.insert(indices.end(), {number(v[0]), number(v[2]), number(v[1])});
    }
    return indices;
}

}  // namespace

bool RefinesFromHeights(host::GridMesh& mesh) {
    const int64_t cells = kRefinementTileCells;
    if (mesh.width() - 1 <= cells && mesh.depth() - 1 <= cells) {
        return false;
    }
    const std::span<const uint8_t> flags = mesh.quadFlags();
    const std::span<const float> heights = mesh.heights();
    const float scale = mesh.scale().y;
    return std::all_of(flags.begin(), flags.end(), [](uint8_t f) { return (f & 1u) != 0; }) &&
           std::all_of(heights.begin(), heights.end(),
                       [scale](float h) { return std::isfinite(scale * h); });
}

PlacedHeights::PlacedHeights(host::GridMesh& mesh) : heights_(mesh.heights()) {
    const float scale = mesh.scale().y;
    if (scale == 1.0f) {
        return;  // 1 * h is h, bit for bit, for every finite h
    }
    copy_.resize(heights_.size());
    for (size_t s = 0; s < heights_.size(); ++s) {
        copy_[s] = scale * heights_[s];  // the job's own product
    }
    heights_ = copy_;
}

void PlacedHeights::release() {
    copy_ = {};
    heights_ = {};
}

std::pair<float, float> HeightRange(std::span<const float> heights) {
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    return low == heights.end() ? std::pair{0.0f, 0.0f} : std::pair{*low, *high};
}

IndexedMesh MeshOfKeptSamples(host::GridMesh& mesh, const host::JobLibrary& library,
                              const host::RunOptions& options, const RefinedTriangles& triangles,
                              std::string_view name, unsigned& threads) {
    const GridSize grid{mesh.width(), mesh.depth()};
    const std::vector<int32_t> kept = KeptSamples(triangles);
    IndexedMesh out;
    out.grid = grid;
    out.maxError = triangles.maxError;
    out.vertices.resize(kept.size());
    out.uvs.resize(kept.size());
    out.normals.resize(kept.size());
    size_t next = 0;
    const int32_t rows = BandRows(grid.width);
    for (int32_t first = 0; first < grid.depth; first += rows) {
        const int32_t end = std::min(grid.depth, first + rows);
        threads = host::RunRows(library, mesh, first, end, options).threads;
        const size_t begin = size_t(first) * size_t(grid.width);
        const size_t count = size_t(end - first) * size_t(grid.width);
        const MeshView band{grid,
                            mesh.vertices().subspan(begin, count),
                            mesh.uvs().subspan(begin, count),
                            mesh.normals().subspan(begin, count),
                            {}};
        CheckMeshValues(band, name, int64_t(begin));
        for (; next < kept.size() && size_t(kept[next]) < begin + count; ++next) {
            const size_t s = size_t(kept[next]);
            out.vertices[next] = mesh.vertices()[s];
            out.uvs[next] = mesh.uvs()[s];
            out.normals[next] = mesh.normals()[s];
        }
        mesh.discardOutputs();
    }
    out.indices = NumberedTriangles(kept, triangles);
    return out;
}

double StoredErrorOverHeights(GridSize grid, std::span<const float> heights,
                              const IndexedMesh& mesh, const PositionSteps& steps) {
    const int32_t perCell = steps.stepsPerCell;
    const int64_t width = grid.width;
    const auto height = [&](int64_t s) { return double(heights[size_t(s)]); };
    const auto at = [&](int32_t s) { return SampleAt(s, width); };
    double worst = 0.0;
    for (size_t first = 0; first + 3 <= mesh.indices.size(); first += 3) {
        int32_t v[3];
        double corner[3];
        for (size_t k = 0; k < 3; ++k) {
            // Each corner's sample, read back from its stored x and z.
            const Float3& p = mesh.vertices[mesh.indices[first + k]];
            const int32_t x = steps.stored(p.x, 0), z = steps.stored(p.z, 2);
            if (x % perCell != 0 || z % perCell != 0) {
                throw ToolError("--compress: a vertex is stored off the grid's samples");
            }
            v[k] = int32_t(int64_t(z / perCell) * width + x / perCell);
            corner[k] = steps.value(steps.stored(p.y, 1), 1);
        }
        const int64_t turn = Orient(at(v[0]), at(v[1]), at(v[2]));
        if (turn == 0) {
            continue;
        }
        if (turn < 0) {
            std::swap(v[1], v[2]);
            std::swap(corner[1], corner[2]);
        }
        ForEachSampleIn(width, height, v, corner, [&](int64_t, double difference) {
            worst = std::max(worst, std::abs(difference));
        });
    }
    return worst;
}

}  // namespace gridmesh::tool
