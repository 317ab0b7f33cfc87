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

class GreedyTriangulation {
public:
    GreedyTriangulation(const MeshView& mesh)
        : mesh_(mesh), width_(mesh.grid.width), depth_(mesh.grid.depth) {
        inserted_.assign(size_t(mesh.grid.samples()), 0);
        // The scans read heights row by row: packed, a row takes a third of
        // the cache lines the vertices do.
        heights_.resize(inserted_.size());
        for (size_t s = 0; s < heights_.size(); ++s) {
            heights_[s] = mesh.vertices[s].y;
        }
        ReadCells();
    }

    // Refines until the limits are met, or after `stepLimit` refining
    // insertions (those the holes do not force). Returns nothing when the
    // mesh fits maxTriangles; when a refining insertion forced splits that
    // took it over, the number of refining insertions after which it last
    // fitted, for a fresh triangulation to stop at.
    std::optional<int64_t> refine(const SimplifyLimits& limits, int64_t stepLimit);
    // The mesh, its error measured; leaves the triangulation spent.
    IndexedMesh collect();

private:
    Point At(int32_t sample) const { return SampleAt(sample, width_); }
    double Height(int64_t sample) const { return double(heights_[size_t(sample)]); }
    Point Corner(const Triangle& t, int k) const { return At(t.v[k]); }

    void ReadCells();
    void StartWithCorners();
    void AddBorderSamples(double maxError);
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
    template <bool SkipCorners = false, typename Visit>
    void ForEachSample(const Triangle& t, Visit&& visit) const {
        const float* heights = heights_.data();
        ForEachSampleIn<SkipCorners>(
            width_, [heights](int64_t s) { return double(heights[s]); }, t.v, visit);
    }
    void CellCoverage(const Triangle& t, bool& anyOn, bool& anyOff) const;
    int32_t SampleInCircumcircle(const Triangle& t) const;

    const MeshView& mesh_;
    int64_t width_, depth_;
    std::vector<uint8_t> inserted_;
    std::vector<float> heights_;
    std::vector<uint8_t> cellOn_;  // empty when every cell is on
    bool anyCellOn_ = false;
    double goodEnough_ = 0.0;  // triangles whose error is at most this are done
    std::vector<Triangle> triangles_;
    std::vector<uint8_t> flags_;  // kTouched and kOffOnly, one per triangle
    int64_t offOnlyCount_ = 0;    // triangles flagged kOffOnly
    std::vector<int32_t> touched_;
    TriangleQueue queue_;
};

}  // namespace gridmesh::tool
