#include "tools/stages/level_error.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace gridmesh::tool {

LevelErrorScan::LevelErrorScan(std::span<const Point> corners, std::span<const double> heights,
                               std::span<const uint32_t> indices) {
    for (size_t first = 0; first + 3 <= indices.size(); first += 3) {
        Triangle t{};
        for (int k = 0; k < 3; ++k) {
            t.corner[k] = corners[indices[first + size_t(k)]];
            t.height[k] = heights[indices[first + size_t(k)]];
        }
        const int64_t turn = Orient(t.corner[0], t.corner[1], t.corner[2]);
        if (turn == 0) {
            continue;
        }
        if (turn < 0) {
            std::swap(t.corner[1], t.corner[2]);
            std::swap(t.height[1], t.height[2]);
        }
        t.zLow = std::min({t.corner[0].z, t.corner[1].z, t.corner[2].z});
        t.zHigh = std::max({t.corner[0].z, t.corner[1].z, t.corner[2].z});
        triangles_.push_back(t);
    }
    sortByFirstRow();
}

// A counting sort: rows are few beside triangles.
void LevelErrorScan::sortByFirstRow() {
    if (triangles_.empty()) {
        return;
    }
    const auto [low, high] = std::ranges::minmax(triangles_, {}, &Triangle::zLow);
    std::vector<size_t> first(size_t(high.zLow - low.zLow) + 2, 0);
    for (const Triangle& t : triangles_) {
        ++first[size_t(t.zLow - low.zLow) + 1];
    }
    for (size_t row = 1; row < first.size(); ++row) {
        first[row] += first[row - 1];
    }
    std::vector<Triangle> sorted(triangles_.size());
    for (const Triangle& t : triangles_) {
        sorted[first[size_t(t.zLow - low.zLow)]++] = t;
    }
    triangles_ = std::move(sorted);
}

void LevelErrorScan::addRow(int64_t z, int64_t first, std::span<const double> heights) {
    while (next_ < triangles_.size() && triangles_[next_].zLow <= z) {
        active_.push_back(uint32_t(next_++));
    }
    std::erase_if(active_, [&](uint32_t t) { return triangles_[t].zHigh < z; });
    for (const uint32_t t : active_) {
        scanTriangle(triangles_[t], z, first, heights);
    }
}

// The samples of row z inside the closed triangle: Orient(e0, e1, p) >= 0
// for each edge bounds x from below or above (an edge along the row bounds
// nothing within the triangle's rows); the plane is the triangle's heights
// weighted by the exact integer areas, as the simplifier's walk takes it.
void LevelErrorScan::scanTriangle(const Triangle& t, int64_t z, int64_t first,
                                  std::span<const double> row) {
    int64_t xLow = first, xHigh = first + int64_t(row.size()) - 1;
    for (int k = 0; k < 3; ++k) {
        const Point e0 = t.corner[k], e1 = t.corner[k == 2 ? 0 : k + 1];
        const int64_t rise = e1.z - e0.z, run = (e1.x - e0.x) * (z - e0.z);
        if (rise > 0) {
            xHigh = std::min(xHigh, e0.x + FloorDiv(run, rise));
        } else if (rise < 0) {
            xLow = std::max(xLow, e0.x - FloorDiv(run, -rise));
        }
    }
    const Point a = t.corner[0], b = t.corner[1], c = t.corner[2];
    const double area = double(Orient(a, b, c));
    const double riseB = (t.height[1] - t.height[0]) / area;
    const double riseC = (t.height[2] - t.height[0]) / area;
    for (int64_t x = xLow; x <= xHigh; ++x) {
        const double height = row[size_t(x - first)];
        if (std::isnan(height)) {
            continue;
        }
        const double plane = t.height[0] + double(Orient(c, a, {x, z})) * riseB +
                             double(Orient(a, b, {x, z})) * riseC;
        error_ = std::max(error_, std::abs(height - plane));
    }
}

}  // namespace gridmesh::tool
