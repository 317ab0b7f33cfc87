// The simplifier's triangulation: a Delaunay triangulation of grid samples
// refined by greedy insertion of the worst sample, with the holes' outlines
// kept as edges.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/stages/grid_geometry.h"
#include "tools/stages/simplify.h"
#include "tools/stages/triangle_queue.h"
#include "tools/stages/triangle_samples.h"

namespace gridmesh::tool {

struct Triangle {
    int32_t v[3];     // sample indices, counter-clockwise in (x, z)
    int32_t next[3];  // triangle across edge v[k] -> v[k+1]; -1 on the outline
};

// The rectangle of samples [x0, x1] x [z0, z1] of one tile of a grid.
struct SampleWindow {
    int64_t x0, z0, x1, z1;
};

// One tile of a grid whose cells are all on, as a grid of its own: its
// heights packed row by row (its rows a tile apart, not a grid apart, so
// they stay in cache), and which of its sides it shares with other tiles.
struct TileGrid {
    const float* heights;
    int64_t width, depth;
    bool shared[4];  // the sides x = 0, x = width - 1, z = 0, z = depth - 1
};

// The triangles of a refined triangulation that will be written, three
// sample indices each (counter-clockwise in (x, z)), each one's largest
// vertical distance from the samples it covers, and the largest of those.
struct RefinedTriangles {
    std::vector<int32_t> corners;
    std::vector<double> errors;
    double maxError = 0.0;
};

// The side rule keeps samples along a side of the grid piece by piece, the
// pieces at most this many cells long: so the samples kept on a side
// depend only on its own heights, its length and the limit, whether the
// grid is refined whole or in tiles, which meet at the cuts.
inline constexpr int64_t kSidePieceCells = 256;

// Positions 0 = p_0 < p_1 < ... < p_n = cells cutting a side `cells` long
// into the fewest pieces of at most `pieceCells`, as equal as whole numbers
// allow.
std::vector<int64_t> SideCuts(int64_t cells, int64_t pieceCells);

// The heights of a mesh's samples, packed: the scans read them row by row,
// and a row takes a third of the cache lines the vertices do.
std::vector<float> PackedHeights(const MeshView& mesh);

// The mesh of refined triangles: their corners' samples, numbered in sample
// order, with their positions, texture coordinates and normals copied.
IndexedMesh MeshOfTriangles(const MeshView& mesh, const RefinedTriangles& triangles);

class GreedyTriangulation {
public:
    // The whole grid, holes included.
    GreedyTriangulation(const MeshView& mesh)
        : mesh_(mesh),
          width_(mesh.grid.width),
          depth_(mesh.grid.depth),
          shared_{false, false, false, false},
          pieceCells_(kSidePieceCells),
          packed_(PackedHeights(mesh)),
          heights_(packed_.data()) {
        inserted_.assign(size_t(mesh.grid.samples()), 0);
        ReadCells();
    }
    // One tile, its samples numbered within it. The sides it shares are
    // kept as the side rule has them, so tiles that share a side meet
    // without cracks. Only collectTriangles applies.
    GreedyTriangulation(const MeshView& mesh, const TileGrid& tile)
        : mesh_(mesh),
          width_(tile.width),
          depth_(tile.depth),
          shared_{tile.shared[0], tile.shared[1], tile.shared[2], tile.shared[3]},
          pieceCells_(0),
          heights_(tile.heights),
          anyCellOn_(true) {
        inserted_.assign(size_t(width_ * depth_), 0);
    }

    // Refines until the limits are met, or after `stepLimit` refining
    // insertions (those the holes do not force). Returns nothing when the
    // mesh fits maxTriangles; when a refining insertion forced splits that
    // took it over, the number of refining insertions after which it last
    // fitted, for a fresh triangulation to stop at.
    std::optional<int64_t> refine(const SimplifyLimits& limits, int64_t stepLimit);
    // The mesh, its error measured; leaves the triangulation spent.
    IndexedMesh collect();
    // The triangles to write, their error measured; leaves the
    // triangulation spent.
    RefinedTriangles collectTriangles();

private:
    Point At(int32_t sample) const { return SampleAt(sample, width_); }
    double Height(int64_t sample) const { return double(heights_[size_t(sample)]); }
    Point Corner(const Triangle& t, int k) const { return At(t.v[k]); }

    void ReadCells();
    bool OnInnerSide(Point p) const;
    bool HasInnerSideEdge(const Triangle& t) const;
    void StartWithCorners();
    void AddBorderSamples(double maxError);
    void AddSideInPieces(int32_t first, int32_t step, int64_t start, int64_t end, int64_t cells,
                         double maxError, std::vector<int32_t>& out);
    void AddHoleCorners();
    bool CellOn(int64_t x, int64_t z) const;
    bool OnHoleOutline(int64_t sample) const;
    void AddSideSamples(int32_t first, int32_t step, int32_t count, double maxError,
                        std::vector<int32_t>& out);

    int32_t Locate(Point p, int32_t start) const;
    // Adds the sample and restores the Delaunay property; the triangles it
    // changed wait in touched_ for RescanTouched.
    // Returns the triangle that held it, a good hint for a sample nearby.
    int32_t Insert(int32_t sample, int32_t hint);
    void SplitInside(int32_t t, int32_t sample);
    void SplitEdge(int32_t t, int edge, int32_t sample);
    void Legalize(int32_t t, int edge);
    void Relink(int32_t neighbour, int32_t from, int32_t to);
    void Touch(int32_t t);
    void RescanTouched();
    // Triangles that will be written: those over some on cell.
    int64_t KeptTriangles() const { return int64_t(triangles_.size()) - offOnlyCount_; }

    void Scan(int32_t t);
    double WorstSample(const Triangle& t, double& worst, int32_t& candidate) const;
    template <bool SkipCorners = false, typename Visit>
    void ForEachSample(const Triangle& t, Visit&& visit) const {
        const float* heights = heights_;
        ForEachSampleIn<SkipCorners>(
            width_, [heights](int64_t s) { return double(heights[s]); }, t.v, visit);
    }
    void CellCoverage(const Triangle& t, bool& anyOn, bool& anyOff) const;
    int32_t SampleInCircumcircle(const Triangle& t) const;

    const MeshView& mesh_;
    int64_t width_, depth_;
    bool shared_[4];      // as TileGrid's; none for the whole grid
    int64_t pieceCells_;  // 0 for a tile, whose sides are pieces already
    std::vector<uint8_t> inserted_;
    std::vector<float> packed_;  // the heights, when not shared
    const float* heights_;
    std::vector<uint8_t> cellOn_;  // empty when every cell is on
    bool anyCellOn_ = false;
    double goodEnough_ = 0.0;  // triangles whose error is at most this are done
    std::vector<Triangle> triangles_;
    std::vector<uint8_t> flags_;  // kTouched and kOffOnly, one per triangle
    std::vector<double> errors_;  // each triangle's, from its last scan
    int64_t offOnlyCount_ = 0;    // triangles flagged kOffOnly
    std::vector<int32_t> touched_;
    TriangleQueue queue_;
};

}  // namespace gridmesh::tool
