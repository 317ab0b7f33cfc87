// A level tile's measured error: the largest vertical distance between its
// mesh and the raster's full-resolution heights over its area, taken row
// by row so that no more than one row of the raster is held at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tools/stages/grid_geometry.h"

namespace gridmesh::tool {

class LevelErrorScan {
public:
    // Triangles of three indices into `corners` (raster sample positions)
    // and `heights` (theirs on the mesh, scaled as the mesh is); any winding,
    // degenerate ones skipped. The three are read as the rows come, not
    // copied: they must outlive the scan.
    LevelErrorScan(std::span<const Point> corners, std::span<const double> heights,
                   std::span<const uint32_t> indices);

    // Raster row z, samples first .. first + heights.size() − 1, heights
    // scaled as the mesh's; NaN for a sample with none. Rows come in
    // increasing z. Every sample inside or on a triangle counts.
    void addRow(int64_t z, int64_t first, std::span<const double> heights);
    double error() const { return error_; }

private:
    // A triangle reaching the current row, with what every row of it needs
    // worked out once.
    struct Triangle {
        Point corner[3];  // counter-clockwise: Orient(corner 0, 1, 2) > 0
        double height[3];
        double riseB = 0.0, riseC = 0.0;  // height per unit of area towards b and c
        int64_t lastRow = 0;
        // Per edge k (corner k to the next): x per row along it when 0 or ±1
        // (every edge of an unsimplified mesh), which bounds a row's samples
        // without a division.
        int64_t xPerRow[3] = {};
        bool wholeXPerRow[3] = {};
    };
    Triangle triangle(uint32_t t) const;
    int64_t firstRow(uint32_t t) const;
    void sortByFirstRow();
    void scanTriangle(const Triangle& t, int64_t z, int64_t first, std::span<const double> row);

    std::span<const Point> corners_;
    std::span<const double> heights_;
    std::span<const uint32_t> indices_;
    std::vector<uint32_t> order_;     // the triangles not degenerate, by first row
    std::vector<int64_t> firstRows_;  // order_'s first rows
    std::vector<Triangle> active_;    // those reaching the current row
    size_t next_ = 0;                 // the first in order_ not yet active
    double error_ = 0.0;
};

}  // namespace gridmesh::tool
