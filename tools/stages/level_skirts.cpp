#include "tools/stages/level_skirts.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "tools/stages/skirts.h"

namespace gridmesh::tool {
namespace {

// A polyline over positions along a side line: (position, height), increasing.
using Polyline = std::vector<std::pair<int64_t, double>>;

struct RasterPosition {
    int64_t x, z;
};

int64_t RasterX(const Float3& v, const SkirtPlan& plan) {
    return plan.originX + std::llround(double(v.x) / plan.scaleX);
}

int64_t RasterZ(const Float3& v, const SkirtPlan& plan) {
    return plan.originZ + std::llround(double(v.z) / plan.scaleZ);
}

RasterPosition PositionOf(const Float3& v, const SkirtPlan& plan) {
    return {RasterX(v, plan), RasterZ(v, plan)};
}

bool OnSide(const RasterPosition& p, const CoarserSide& side) {
    return (side.alongZ ? p.x : p.z) == side.line;
}

// The tile's vertices on the side's line, by position along it.
Polyline TileEdge(const IndexedMesh& tile, const SkirtPlan& plan, const CoarserSide& side) {
    Polyline edge;
    for (const Float3& v : tile.vertices) {
        if ((side.alongZ ? RasterX(v, plan) : RasterZ(v, plan)) == side.line) {
            edge.emplace_back(side.alongZ ? RasterZ(v, plan) : RasterX(v, plan), double(v.y));
        }
    }
    std::ranges::sort(edge);
    return edge;
}

double Between(int64_t p, int64_t a, double ha, int64_t b, double hb) {
    return ha + (hb - ha) * (double(p - a) / double(b - a));
}

// The tile's edge height at p, within its first and last vertex.
double EdgeAt(const Polyline& edge, int64_t p) {
    const auto after =
        std::ranges::lower_bound(edge, p, {}, [](const auto& point) { return point.first; });
    if (after->first == p) {
        return after->second;
    }
    const auto before = std::prev(after);
    return Between(p, before->first, before->second, after->first, after->second);
}

// The coarser samples' polyline at p; NaN where the coarser level has no
// surface (a sample without height at either end of its segment).
double CoarserAt(const CoarserSide& side, int64_t p) {
    const auto after = std::ranges::lower_bound(side.at, p);
    if (after == side.at.end()) {
        return NAN;
    }
    const auto k = size_t(after - side.at.begin());
    if (*after == p) {
        return side.heights[k];
    }
    if (k == 0) {
        return NAN;
    }
    return Between(p, side.at[k - 1], side.heights[k - 1], side.at[k], side.heights[k]);
}

}  // namespace

double SideSkirtDepth(const IndexedMesh& tile, const SkirtPlan& plan, const CoarserSide& side) {
    const Polyline edge = TileEdge(tile, plan, side);
    if (edge.empty()) {
        return plan.lip;
    }
    std::vector<int64_t> breaks;
    for (const auto& [p, height] : edge) {
        breaks.push_back(p);
    }
    for (const int64_t p : side.at) {
        if (p > edge.front().first && p < edge.back().first) {
            breaks.push_back(p);
        }
    }
    double need = 0.0;
    for (const int64_t p : breaks) {
        const double below = EdgeAt(edge, p) - CoarserAt(side, p);
        need = std::isnan(below) ? need : std::max(need, below + side.limit);
    }
    return plan.lip + need;
}

int64_t AddLevelSkirts(IndexedMesh& tile, const SkirtPlan& plan, bool gridCopy) {
    std::vector<double> sideDepths;
    for (const CoarserSide& side : plan.sides) {
        sideDepths.push_back(SideSkirtDepth(tile, plan, side));
    }
    // Asked only of the vertices on open edges.
    const auto depth = [&](uint32_t vertex) {
        const RasterPosition p = PositionOf(tile.vertices[vertex], plan);
        double deepest = plan.lip;
        for (size_t k = 0; k < plan.sides.size(); ++k) {
            deepest = OnSide(p, plan.sides[k]) ? std::max(deepest, sideDepths[k]) : deepest;
        }
        return float(deepest);
    };
    return gridCopy ? AddSkirtsToGridCopy(tile, depth) : AddSkirts(tile, depth);
}

}  // namespace gridmesh::tool
