#include "tools/stages/level_skirts.h"

#include <algorithm>
#include <cmath>
#include <map>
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

// A raster column (alongZ) or row.
using SideLine = std::pair<bool, int64_t>;

bool OnLine(const RasterPosition& p, const SideLine& line) {
    return (line.first ? p.x : p.z) == line.second;
}

// The tile's vertices on a side line, by position along it.
Polyline TileEdge(const IndexedMesh& tile, const SkirtPlan& plan, const SideLine& line) {
    Polyline edge;
    for (const Float3& v : tile.vertices) {
        if ((line.first ? RasterX(v, plan) : RasterZ(v, plan)) == line.second) {
            edge.emplace_back(line.first ? RasterZ(v, plan) : RasterX(v, plan), double(v.y));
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

// The level's samples' polyline at p; NaN where the level has no surface
// (a sample without height at either end of its segment).
double LevelAt(const LevelSide& side, int64_t p) {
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

// The depth a skirt along the tile's `edge` needs to reach below the
// surface of `side`'s level, lip included.
double SideSkirtDepth(const Polyline& edge, const SkirtPlan& plan, const LevelSide& side) {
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
        const double below = EdgeAt(edge, p) - LevelAt(side, p);
        need = std::isnan(below) ? need : std::max(need, below + side.limit);
    }
    return plan.lip + need;
}

// The deepest any of the plan's levels needs along each side line, the
// tile's edge on each line found once.
std::map<SideLine, double> LineDepths(const IndexedMesh& tile, const SkirtPlan& plan) {
    std::map<SideLine, Polyline> edges;
    std::map<SideLine, double> depths;
    for (const LevelSide& side : plan.sides) {
        const SideLine line{side.alongZ, side.line};
        if (!edges.contains(line)) {
            edges.emplace(line, TileEdge(tile, plan, line));
        }
        const double depth = SideSkirtDepth(edges.at(line), plan, side);
        depths[line] = std::max(depths.contains(line) ? depths.at(line) : plan.lip, depth);
    }
    return depths;
}

}  // namespace

int64_t AddLevelSkirts(IndexedMesh& tile, const SkirtPlan& plan, bool gridCopy) {
    const std::map<SideLine, double> lineDepths = LineDepths(tile, plan);
    // Asked only of the vertices on open edges.
    const auto depth = [&](uint32_t vertex) {
        const RasterPosition p = PositionOf(tile.vertices[vertex], plan);
        double deepest = plan.lip;
        for (const auto& [line, lineDepth] : lineDepths) {
            deepest = OnLine(p, line) ? std::max(deepest, lineDepth) : deepest;
        }
        return float(deepest);
    };
    return gridCopy ? AddSkirtsToGridCopy(tile, depth) : AddSkirts(tile, depth);
}

}  // namespace gridmesh::tool
