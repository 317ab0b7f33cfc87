// Exact integer geometry on a grid's samples: their coordinates and the
// orientation and circle tests the triangulation is decided by.
#pragma once

#include <cstdint>

namespace gridmesh::tool {

// Grid coordinates of a sample. Everything geometric is decided in exact
// integer arithmetic on them; only heights are floating point.
struct Point {
    int64_t x, z;
};

// The grid coordinates of sample s. Sample indices are 32-bit, so a 32-bit
// division, cheaper than a 64-bit one, gives them.
inline Point SampleAt(int32_t s, int64_t width) {
    const uint32_t index = uint32_t(s), w = uint32_t(width);
    return {int64_t(index % w), int64_t(index / w)};
}

// Twice the signed area of (a, b, p): positive when counter-clockwise in
// (x, z), zero when collinear. Grid coordinates stay below 2^31, so this fits.
inline int64_t Orient(Point a, Point b, Point p) {
    return (b.x - a.x) * (p.z - a.z) - (b.z - a.z) * (p.x - a.x);
}

// True when d lies strictly inside the circle through the counter-clockwise
// a, b, c. Terms reach 2^119, so 128-bit integers keep it exact.
inline bool InCircle(Point a, Point b, Point c, Point d) {
    using Wide = __int128;
    const Wide adx = a.x - d.x, adz = a.z - d.z, bdx = b.x - d.x, bdz = b.z - d.z;
    const Wide cdx = c.x - d.x, cdz = c.z - d.z;
    const Wide alift = adx * adx + adz * adz, blift = bdx * bdx + bdz * bdz,
               clift = cdx * cdx + cdz * cdz;
    return alift * (bdx * cdz - cdx * bdz) + blift * (cdx * adz - adx * cdz) +
               clift * (adx * bdz - bdx * adz) >
           0;
}

inline int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
    return a / b - ((a % b != 0) && (a < 0));
}
inline int64_t CeilDiv(int64_t a, int64_t b) {  // b > 0
    return a / b + ((a % b != 0) && (a > 0));
}

}  // namespace gridmesh::tool
