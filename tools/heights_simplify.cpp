#include "tools/heights_simplify.h"

#include <algorithm>
#include <bit>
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

// The kept samples, a bit each, and how many are kept before each word of
// bits: a vertex's number is its sample's rank among the kept, so that
// vertices come in sample order. A bit a sample keeps this small beside
// the triangles (an eighth of a byte against twelve).
class KeptSamples {
public:
    KeptSamples(int64_t samples, const std::vector<int32_t>& corners)
        : bits_(size_t((samples + 63) / 64)), before_(bits_.size() + 1) {
        for (const int32_t s : corners) {
            bits_[size_t(s) / 64] |= uint64_t{1} << (size_t(s) % 64);
        }
        for (size_t w = 0; w < bits_.size(); ++w) {
            before_[w + 1] = before_[w] + uint32_t(std::popcount(bits_[w]));
        }
    }

    size_t count() const { return before_.back(); }

    uint32_t number(int32_t s) const {
        const uint64_t below = (uint64_t{1} << (size_t(s) % 64)) - 1;
        return before_[size_t(s) / 64] + uint32_t(std::popcount(bits_[size_t(s) / 64] & below));
    }

    // Calls visit(sample, number) for each kept sample in [first, end).
    template <typename Visit>
    void forEachIn(size_t first, size_t end, Visit&& visit) const {
        for (size_t w = first / 64; w < (end + 63) / 64 && w < bits_.size(); ++w) {
            for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                const size_t s = w * 64 + size_t(std::countr_zero(word));
                if (s >= first && s < end) {
                    visit(s, number(int32_t(s)));
                }
            }
        }
    }

private:
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> before_;
};

// Counter-clockwise in (x, z) is clockwise seen from above: reversed, the
// triangles face up like the job's.
std::vector<uint32_t> NumberedTriangles(const KeptSamples& kept,
                                        const std::vector<int32_t>& corners) {
    std::vector<uint32_t> indices;
    indices.reserve(corners.size());
    for (size_t i = 0; i + 3 <= corners.size(); i += 3) {
        const int32_t* v = corners.data() + i;
        indices.insert(indices.end(), {kept.number(v[0]), kept.number(v[2]), kept.number(v[1])});
    }
    return indices;
}

// Every cell is on (RefinesFromHeights): the flags of the band's cells and
// of the cells beside it, as the whole grid's would be, the rest discarded.
void SetBandCellsOn(host::GridMesh& mesh, int32_t first, int32_t end) {
    const size_t cellsWide = size_t(mesh.width()) - 1;
    const size_t from = size_t(std::max(first - 1, 0));
    const size_t to = size_t(std::min(end + 1, mesh.depth() - 1));
    const std::span<uint8_t> flags = mesh.quadFlags();
    std::fill(flags.begin() + from * cellsWide, flags.begin() + to * cellsWide, uint8_t{1});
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
                              const host::RunOptions& options, RefinedTriangles triangles,
                              std::string_view name, unsigned& threads) {
    const GridSize grid{mesh.width(), mesh.depth()};
    IndexedMesh out;
    out.grid = grid;
    out.maxError = triangles.maxError;
    // The triangles give way to the mesh's indices before its vertices are
    // made: the two are never held beside both.
    triangles.errors = {};
    const KeptSamples kept(int64_t{grid.width} * grid.depth, triangles.corners);
    out.indices = NumberedTriangles(kept, triangles.corners);
    triangles.corners = {};
    out.vertices.resize(kept.count());
    out.uvs.resize(kept.count());
    out.normals.resize(kept.count());
    const int32_t rows = BandRows(grid.width);
    for (int32_t first = 0; first < grid.depth; first += rows) {
        const int32_t end = std::min(grid.depth, first + rows);
        SetBandCellsOn(mesh, first, end);
        threads = host::RunRows(library, mesh, first, end, options).threads;
        const size_t begin = size_t(first) * size_t(grid.width);
        const size_t count = size_t(end - first) * size_t(grid.width);
        const MeshView band{grid,
                            mesh.vertices().subspan(begin, count),
                            mesh.uvs().subspan(begin, count),
                            mesh.normals().subspan(begin, count),
                            {}};
        CheckMeshValues(band, name, int64_t(begin));
        kept.forEachIn(begin, begin + count, [&](size_t s, uint32_t v) {
            out.vertices[v] = mesh.vertices()[s];
            out.uvs[v] = mesh.uvs()[s];
            out.normals[v] = mesh.normals()[s];
        });
        mesh.discardOutputs();
        mesh.discardCellFlags();
    }
    return out;
}

}  // namespace gridmesh::tool
