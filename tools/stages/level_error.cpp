/*
 * Measures how far, at most, a grid's sample heights lie vertically from a triangle mesh over
 * them, working one row at a time. The constructor drops collinear triangles and orders the rest
 * by lowest row. After that, addRow must be called with z increasing, since next_ never goes back.
 * Each call activates the triangles whose first row has been reached and drops those already
 * passed. It then tests the row's samples inside each remaining triangle against that triangle's
 * plane, keeping the largest gap in error_.
 */
#include "tools/stages/level_error.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace gridmesh::tool {

LevelErrorScan::LevelErrorScan(std::span<const Point> corners, std::span<const double> heights,
                               std::span<const uint32_t> indices)
    : corners_(corners), heights_(heights), indices_(indices) {
    // The bound ignores a trailing group of fewer than three indices.
    for (uint32_t t = 0; size_t(t) * 3 + 3 <= indices.size(); ++t) {
        const size_t i = size_t(t) * 3;
        if (Orient(corners[indices[i]], corners[indices[i + 1]], corners[indices[i + 2]]) != 0) {
            order_.push_back(t);
        }
    }
    sortByFirstRow();
}

LevelErrorScan::Triangle LevelErrorScan::triangle(uint32_t t) const {
    Triangle triangle{};
    for (size_t k = 0; k < 3; ++k) {
        triangle.corner[k] = corners_[indices_[size_t(t) * 3 + k]];
        triangle.height[k] = heights_[indices_[size_t(t) * 3 + k]];
    }
    // Putting the corners counter-clockwise makes the area positive and the edge tests in
    // scanTriangle uniform.
    if (Orient(triangle.corner[0], triangle.corner[1], triangle.corner[2]) < 0) {
        std::swap(triangle.corner[1], triangle.corner[2]);
        std::swap(triangle.height[1], triangle.height[2]);
    }
    const double area = double(Orient(triangle.corner[0], triangle.corner[1], triangle.corner[2]));
    // With area A = Orient(a, b, c), the weight of b at p is Orient(c, a, p) / A and that of c is
    // Orient(a, b, p) / A, so the plane is h_a + w_b (h_b - h_a) + w_c (h_c - h_a); the rises fold
    // the division in once per triangle.
    triangle.riseB = (triangle.height[1] - triangle.height[0]) / area;
    triangle.riseC = (triangle.height[2] - triangle.height[0]) / area;
    triangle.lastRow = std::max({triangle.corner[0].z, triangle.corner[1].z, triangle.corner[2].z});
    for (size_t k = 0; k < 3; ++k) {
        const Point e0 = triangle.corner[k], e1 = triangle.corner[k == 2 ? 0 : k + 1];
        const int64_t rise = e1.z - e0.z, run = e1.x - e0.x;
        // Without dividing: a grid's edges run 0 or ±1 sample across per row.
        triangle.wholeXPerRow[k] = rise != 0 && (run == 0 || run == rise || run == -rise);
        // For example, e0 = (2, 0) and e1 = (5, 3) give rise = run = 3, so x moves +1 per row; at
        // z = 2 that is 2, equal to FloorDiv(3 * 2, 3).
        triangle.xPerRow[k] = run == 0 ? 0 : (run == rise ? 1 : -1);
    }
    return triangle;
}

int64_t LevelErrorScan::firstRow(uint32_t t) const {
    const size_t i = size_t(t) * 3;
    return std::min(
        {corners_[indices_[i]].z, corners_[indices_[i + 1]].z, corners_[indices_[i + 2]].z});
}

// A counting sort: rows are few beside triangles.
void LevelErrorScan::sortByFirstRow() {
    if (order_.empty()) {
        return;
    }
    std::vector<int64_t> firstRows(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) {
        firstRows[i] = firstRow(order_[i]);
    }
    const auto [low, high] = std::ranges::minmax(firstRows);
    // Counts go one slot past their row, so the prefix sums give each row's start. For first rows
    // {3, 1, 3} the counts are [0, 1, 0, 2], the sums [0, 1, 1, 3], and the order becomes 1, 3, 3.
    // Ties keep their input order.
    std::vector<size_t> first(size_t(high - low) + 2, 0);
    for (const int64_t row : firstRows) {
        ++first[size_t(row - low) + 1];
    }
    for (size_t row = 1; row < first.size(); ++row) {
        first[row] += first[row - 1];
    }
    std::vector<uint32_t> sorted(order_.size());
    firstRows_.resize(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) {
        const size_t at = first[size_t(firstRows[i] - low)]++;
        sorted[at] = order_[i];
        firstRows_[at] = firstRows[i];
    }
    order_ = std::move(sorted);
}

void LevelErrorScan::addRow(int64_t z, int64_t first, std::span<const double> heights) {
    while (next_ < order_.size() && firstRows_[next_] <= z) {
        active_.push_back(triangle(order_[next_++]));
    }
    // A triangle that was added and erased in the same call lies wholly in rows that were skipped.
    std::erase_if(active_, [&](const Triangle& t) { return t.lastRow < z; });
    for (const Triangle& t : active_) {
        scanTriangle(t, z, first, heights);
    }
}

// The samples of row z inside the closed triangle: Orient(e0, e1, p) >= 0
// for each edge bounds x from below or above (an edge along the row bounds
// nothing within the triangle's rows); the plane is the triangle's heights
// weighted by the exact integer areas, as the simplifier's walk takes it.
void LevelErrorScan::scanTriangle(const Triangle& t, int64_t z, int64_t first,
                                  std::span<const double> row) {
    int64_t xLow = first, xHigh = first + int64_t(row.size()) - 1;
    for (size_t k = 0; k < 3; ++k) {
        const Point e0 = t.corner[k], e1 = t.corner[k == 2 ? 0 : k + 1];
        const int64_t rise = e1.z - e0.z, run = (e1.x - e0.x) * (z - e0.z);
        // A whole x per row divides the run exactly: the floor is the quotient.
        const int64_t along = t.xPerRow[k] * (z - e0.z);
        // Inside means Orient >= 0, that is rise * (x - e0.x) <= run. An upward edge therefore
        // caps x at the floor of run / rise, and a downward edge sets a lower bound at the
        // ceiling, written as a negated floor. If the bounds cross, the row misses the triangle
        // and no sample is read.
        if (rise > 0) {
            xHigh = std::min(xHigh, e0.x + (t.wholeXPerRow[k] ? along : FloorDiv(run, rise)));
        } else if (rise < 0) {
            xLow = std::max(xLow, e0.x + (t.wholeXPerRow[k] ? along : -FloorDiv(run, -rise)));
        }
    }
    const Point a = t.corner[0], b = t.corner[1], c = t.corner[2];
    for (int64_t x = xLow; x <= xHigh; ++x) {
        const double height = row[size_t(x - first)];
        // Samples with NaN heights do not count toward the error.
        if (std::isnan(height)) {
            continue;
        }
        const double plane = t.height[0] + double(Orient(c, a, {x, z})) * t.riseB +
                             double(Orient(a, b, {x, z})) * t.riseC;
        error_ = std::max(error_, std::abs(height - plane));
    }
}

}  // namespace gridmesh::tool
