// The walk over the grid samples inside a triangle of samples, with each
// one's height difference from the triangle's plane: the scan the
// simplifier refines by and the vertical error is measured with.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tools/gridmesh.h"
#include "tools/stages/grid_geometry.h"

namespace gridmesh::tool {

// floor((first + i * step) / divisor) for i = 0, 1, 2, ..., stepped by
// additions: the quotient and a remainder kept in [0, divisor).
class SteppedQuotient {
public:
    SteppedQuotient() = default;
    SteppedQuotient(int64_t first, int64_t step, int64_t divisor)
        : quotient_(FloorDiv(first, divisor)),
          remainder_(first - quotient_ * divisor),
          stepQuotient_(FloorDiv(step, divisor)),
          stepRemainder_(step - stepQuotient_ * divisor),
          divisor_(divisor) {}

    int64_t floor() const { return quotient_; }
    int64_t ceil() const { return quotient_ + (remainder_ != 0); }
    void advance() {
        quotient_ += stepQuotient_;
        remainder_ += stepRemainder_;
        if (remainder_ >= divisor_) {
            remainder_ -= divisor_;
            ++quotient_;
        }
    }

private:
    int64_t quotient_ = 0, remainder_ = 0, stepQuotient_ = 0, stepRemainder_ = 0, divisor_ = 1;
};

// The plane over a triangle of samples, evaluated as the walks below do:
// ha + weightB * riseB + weightC * riseC, the weights exact integers (twice
// the areas opposite b and c) that step by stepB and stepC along a row.
struct TrianglePlane {
    double ha, riseB, riseC;
    int64_t stepB, stepC;
    double at(double weightB, double weightC) const {
        return ha + weightB * riseB + weightC * riseC;
    }
};

// One row of the samples in a triangle: samples rowStart + x for x in
// [xLow, xHigh], the weights at xLow.
struct TriangleRow {
    int64_t rowStart, xLow, xHigh, weightB, weightC;
};

// Calls visitRow(row) for every row of samples in the closed triangle
// (a, b, c) of grid samples, counter-clockwise in (x, z), the plane through
// the corners at heights `corner` given in `plane`. With SkipCorners, the
// three corners are left out: a corner is always an end of its row's span,
// so trimming the span's ends suffices.
template <bool SkipCorners = false, typename VisitRow>
void ForEachRowIn(int64_t width, const int32_t (&v)[3], const double (&corner)[3],
                  TrianglePlane& plane, VisitRow&& visitRow) {
    const auto at = [&](int32_t s) { return SampleAt(s, width); };
    const Point a = at(v[0]), b = at(v[1]), c = at(v[2]);
    const double ha = corner[0], area = double(Orient(a, b, c));
    const Point corners[3] = {a, b, c};
    const int64_t zLow = std::min({a.z, b.z, c.z}), zHigh = std::max({a.z, b.z, c.z});
    const int64_t boxLow = std::min({a.x, b.x, c.x}), boxHigh = std::max({a.x, b.x, c.x});
    // Orient(e0, e1, (x, z)) >= 0 for each edge: slope * x + offset >= 0,
    // a lower bound on x where slope > 0 and an upper one where slope < 0.
    // An edge along a row bounds nothing inside the rows the triangle spans.
    SteppedQuotient lower[3], upper[3];
    int lowers = 0, uppers = 0;
    for (int k = 0; k < 3; ++k) {
        const Point e0 = corners[k], e1 = corners[k == 2 ? 0 : k + 1];
        const int64_t slope = -(e1.z - e0.z);
        const int64_t offset = (e1.x - e0.x) * (zLow - e0.z) + (e1.z - e0.z) * e0.x;
        if (slope > 0) {
            lower[lowers++] = SteppedQuotient(-offset, -(e1.x - e0.x), slope);
        } else if (slope < 0) {
            upper[uppers++] = SteppedQuotient(offset, e1.x - e0.x, -slope);
        }
    }
    // Twice the areas opposite b and c (barycentric weights times the
    // triangle's): exact integers, stepped along the row. Heights are taken
    // relative to a, so flat parts stay exactly flat.
    plane = {ha, (corner[1] - ha) / area, (corner[2] - ha) / area, c.z - a.z, a.z - b.z};
    for (int64_t z = zLow; z <= zHigh; ++z) {
        int64_t xLow = boxLow, xHigh = boxHigh;
        for (int k = 0; k < lowers; ++k) {
            xLow = std::max(xLow, lower[k].ceil());
            lower[k].advance();
        }
        for (int k = 0; k < uppers; ++k) {
            xHigh = std::min(xHigh, upper[k].floor());
            upper[k].advance();
        }
        if constexpr (SkipCorners) {
            for (const Point& corner : corners) {
                if (corner.z == z) {
                    xLow += corner.x == xLow;
                    xHigh -= corner.x == xHigh;
                }
            }
        }
        if (xLow > xHigh) {
            continue;
        }
        visitRow(
            TriangleRow{z * width, xLow, xHigh, Orient(c, a, {xLow, z}), Orient(a, b, {xLow, z})});
    }
}

// Calls visit(sample, height difference from the plane) for every sample in
// the closed triangle (a, b, c) of grid samples, counter-clockwise in (x, z),
// row by row, the plane through the corners at heights `corner`. With
// SkipCorners, the three corners are left out. `height` gives a sample's
// height.
template <bool SkipCorners = false, typename Height, typename Visit>
void ForEachSampleIn(int64_t width, Height height, const int32_t (&v)[3], const double (&corner)[3],
                     Visit&& visit) {
    TrianglePlane plane;
    ForEachRowIn<SkipCorners>(width, v, corner, plane, [&](const TriangleRow& row) {
        int64_t weightB = row.weightB, weightC = row.weightC;
        for (int64_t x = row.xLow; x <= row.xHigh;
             ++x, weightB += plane.stepB, weightC += plane.stepC) {
            const int64_t sample = row.rowStart + x;
            visit(sample, height(sample) - plane.at(double(weightB), double(weightC)));
        }
    });
}

// The same with the corners at their own samples' heights.
template <bool SkipCorners = false, typename Height, typename Visit>
void ForEachSampleIn(int64_t width, Height height, const int32_t (&v)[3], Visit&& visit) {
    const double corner[3] = {height(v[0]), height(v[1]), height(v[2])};
    ForEachSampleIn<SkipCorners>(width, height, v, corner, visit);
}

// The heights of a mesh's samples, read from its vertices.
struct VertexHeights {
    const Float3* vertices;
    double operator()(int64_t sample) const { return double(vertices[sample].y); }
};

// Calls visit(sample, height difference from the plane) for every sample in
// the closed triangle (a, b, c) of the mesh's samples, counter-clockwise in
// (x, z).
template <typename Visit>
void ForEachSampleIn(const MeshView& mesh, const int32_t (&v)[3], Visit&& visit) {
    ForEachSampleIn(mesh.grid.width, VertexHeights{mesh.vertices.data()}, v, visit);
}

}  // namespace gridmesh::tool
