#include "tools/stages/greedy_triangulation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

// Triangle priorities: the vertical error of its worst sample, or one of these.
const double kMustSplit = std::numeric_limits<double>::infinity();  // covers on and off cells
constexpr double kNothingToDo = -1.0;
// A triangle's error not known from its last scan (it skipped samples).
constexpr double kNotMeasured = -1.0;

// Per-triangle flags, a byte each: a small array that stays in cache.
constexpr uint8_t kTouched = 1;  // changed since its last scan
constexpr uint8_t kOffOnly = 2;  // covers no on cell: left out of the mesh

int Next(int k) { return k == 2 ? 0 : k + 1; }
int Prev(int k) { return k == 0 ? 2 : k - 1; }

}  // namespace

std::vector<float> PackedHeights(const MeshView& mesh) {
    std::vector<float> heights(size_t(mesh.grid.samples()));
    for (size_t s = 0; s < heights.size(); ++s) {
        heights[s] = mesh.vertices[s].y;
    }
    return heights;
}

// Samples on a side the window shares with another: the side rule chose
// which of them are kept, and both windows must keep the same ones.
bool GreedyTriangulation::OnInnerSide(Point p) const {
    return (p.x == 0 && shared_[0]) || (p.x == width_ - 1 && shared_[1]) ||
           (p.z == 0 && shared_[2]) || (p.z == depth_ - 1 && shared_[3]);
}

bool GreedyTriangulation::HasInnerSideEdge(const Triangle& t) const {
    if (!(shared_[0] || shared_[1] || shared_[2] || shared_[3])) {
        return false;
    }
    const Point corners[3] = {Corner(t, 0), Corner(t, 1), Corner(t, 2)};
    for (int k = 0; k < 3; ++k) {
        const Point a = corners[k], b = corners[Next(k)];
        // Along a row or a column, the edge may lie on that side and hold
        // more of its samples.
        if ((a.x == b.x || a.z == b.z) && OnInnerSide(a) && OnInnerSide(b)) {
            return true;
        }
    }
    return false;
}

void GreedyTriangulation::ReadCells() {
    const size_t cells = mesh_.triangles.size() / 6;
    bool allOn = true;
    std::vector<uint8_t> on(cells);
    for (size_t c = 0; c < cells; ++c) {
        on[c] = IsOnCell(mesh_.triangles.data() + 6 * c);
        allOn = allOn && on[c];
        anyCellOn_ = anyCellOn_ || on[c];
    }
    if (!allOn) {
        cellOn_ = std::move(on);
    }
}

void GreedyTriangulation::StartWithCorners() {
    const int32_t w = int32_t(width_), d = int32_t(depth_);
    const int32_t c00 = 0, c10 = w - 1, c01 = (d - 1) * w, c11 = d * w - 1;
    // Split along the same diagonal as the job's cells.
    triangles_.push_back({{c00, c10, c11}, {-1, -1, 1}});
    triangles_.push_back({{c00, c11, c01}, {0, -1, -1}});
    for (int32_t s : {c00, c10, c01, c11}) {
        inserted_[size_t(s)] = 1;
    }
    Touch(0);
    Touch(1);
}

// Samples kept along one side: a one-dimensional greedy refinement of the
// side's height profile, so two tiles sharing the side choose the same ones.
void GreedyTriangulation::AddSideSamples(int32_t first, int32_t step, int32_t count,
                                         double maxError, std::vector<int32_t>& out) {
    std::vector<std::pair<int32_t, int32_t>> spans = {{0, count - 1}};
    while (!spans.empty()) {
        const auto [i, j] = spans.back();
        spans.pop_back();
        const double hi = Height(first + int64_t(i) * step), hj = Height(first + int64_t(j) * step);
        double worst = maxError;
        int32_t split = -1;
        for (int32_t k = i + 1; k < j; ++k) {
            const double line = hi + (hj - hi) * double(k - i) / double(j - i);
            const double error = std::abs(Height(first + int64_t(k) * step) - line);
            if (error > worst) {
                worst = error;
                split = k;
            }
        }
        if (split < 0) {
            continue;
        }
        out.push_back(first + split * step);
        spans.push_back({i, split});
        spans.push_back({split, j});
    }
}

std::vector<int64_t> SideCuts(int64_t cells, int64_t pieceCells) {
    const int64_t pieces = std::max<int64_t>(1, (cells + pieceCells - 1) / pieceCells);
    std::vector<int64_t> cuts;
    for (int64_t i = 0; i <= pieces; ++i) {
        cuts.push_back(i * cells / pieces);
    }
    return cuts;
}

// The side rule over the samples first + i * step for the positions i in
// [start, end] along a side of the grid `cells` long, piece by piece
// between the grid's cuts, which are kept themselves.
void GreedyTriangulation::AddSideInPieces(int32_t first, int32_t step, int64_t start, int64_t end,
                                          int64_t cells, double maxError,
                                          std::vector<int32_t>& out) {
    const auto at = [&](int64_t position) { return int32_t(first + (position - start) * step); };
    int64_t from = start;
    if (pieceCells_ > 0) {
        for (int64_t cut : SideCuts(cells, pieceCells_)) {
            if (cut > start && cut < end) {
                AddSideSamples(at(from), step, int32_t(cut - from + 1), maxError, out);
                out.push_back(at(cut));
                from = cut;
            }
        }
    }
    AddSideSamples(at(from), step, int32_t(end - from + 1), maxError, out);
}

void GreedyTriangulation::AddBorderSamples(double maxError) {
    const int32_t w = int32_t(width_), d = int32_t(depth_);
    std::vector<int32_t> samples;
    AddSideInPieces(0, 1, 0, w - 1, w - 1, maxError, samples);            // z = 0
    AddSideInPieces((d - 1) * w, 1, 0, w - 1, w - 1, maxError, samples);  // z = depth - 1
    AddSideInPieces(0, w, 0, d - 1, d - 1, maxError, samples);            // x = 0
    AddSideInPieces(w - 1, w, 0, d - 1, d - 1, maxError, samples);        // x = width - 1
    int32_t hint = 0;
    for (int32_t s : samples) {
        hint = Insert(s, hint);
    }
}

// Cells outside the grid count as off.
bool GreedyTriangulation::CellOn(int64_t x, int64_t z) const {
    if (x < 0 || z < 0 || x >= width_ - 1 || z >= depth_ - 1) {
        return false;
    }
    return cellOn_.empty() || cellOn_[size_t(x + z * (width_ - 1))] != 0;
}

// Whether the sample is a corner of both an on and an off cell.
bool GreedyTriangulation::OnHoleOutline(int64_t sample) const {
    const int64_t x = sample % width_, z = sample / width_;
    const int on = CellOn(x - 1, z - 1) + CellOn(x, z - 1) + CellOn(x - 1, z) + CellOn(x, z);
    return on > 0 && on < 4;
}

// Where the outline of the on cells turns, a vertex must be: at samples with
// one or three of their four cells on, or two on diagonally.
void GreedyTriangulation::AddHoleCorners() {
    if (cellOn_.empty()) {
        return;
    }
    int32_t hint = 0;
    for (int64_t z = 0; z < depth_; ++z) {
        for (int64_t x = 0; x < width_; ++x) {
            const bool nw = CellOn(x - 1, z - 1), ne = CellOn(x, z - 1), sw = CellOn(x - 1, z),
                       se = CellOn(x, z);
            const int on = nw + ne + sw + se;
            const bool turns = on == 1 || on == 3 || (on == 2 && nw == se);
            const int64_t sample = x + z * width_;
            if (turns && !inserted_[size_t(sample)]) {
                hint = Insert(int32_t(sample), hint);
            }
        }
    }
}

// Walks from `start` towards p; on a Delaunay triangulation this ends.
int32_t GreedyTriangulation::Locate(Point p, int32_t start) const {
    int32_t t = start;
    for (;;) {
        const Triangle& tri = triangles_[size_t(t)];
        int k = 0;
        while (k < 3 && Orient(Corner(tri, k), Corner(tri, Next(k)), p) >= 0) {
            ++k;
        }
        if (k == 3) {
            return t;
        }
        t = tri.next[k];
        if (t < 0) {
            throw ToolError("simplify: a sample lies outside the grid's outline");
        }
    }
}

int32_t GreedyTriangulation::Insert(int32_t sample, int32_t hint) {
    const Point p = At(sample);
    const int32_t t = Locate(p, hint);
    const Triangle& tri = triangles_[size_t(t)];
    int edge = -1;
    for (int k = 0; k < 3; ++k) {
        if (Orient(Corner(tri, k), Corner(tri, Next(k)), p) == 0) {
            edge = k;
        }
    }
    inserted_[size_t(sample)] = 1;
    if (edge < 0) {
        SplitInside(t, sample);
    } else {
        SplitEdge(t, edge, sample);
    }
    return t;
}

void GreedyTriangulation::Relink(int32_t neighbour, int32_t from, int32_t to) {
    if (neighbour < 0) {
        return;
    }
    for (int32_t& n : triangles_[size_t(neighbour)].next) {
        if (n == from) {
            n = to;
        }
    }
}

void GreedyTriangulation::Touch(int32_t t) {
    if (flags_.size() < triangles_.size()) {
        flags_.resize(triangles_.size());
    }
    if (!(flags_[size_t(t)] & kTouched)) {
        flags_[size_t(t)] |= kTouched;
        touched_.push_back(t);
    }
}

// (a, b, c) becomes (a, b, p), (b, c, p), (c, a, p).
void GreedyTriangulation::SplitInside(int32_t t, int32_t p) {
    const Triangle old = triangles_[size_t(t)];
    const int32_t t1 = int32_t(triangles_.size()), t2 = t1 + 1;
    const auto [a, b, c] = old.v;
    triangles_[size_t(t)] = {{a, b, p}, {old.next[0], t1, t2}};
    triangles_.push_back({{b, c, p}, {old.next[1], t2, t}});
    triangles_.push_back({{c, a, p}, {old.next[2], t, t1}});
    Relink(old.next[1], t, t1);
    Relink(old.next[2], t, t2);
    for (int32_t n : {t, t1, t2}) {
        Touch(n);
    }
    Legalize(t, 0);
    Legalize(t1, 0);
    Legalize(t2, 0);
}

// p lies on edge (a, b) of t = (a, b, c); the triangle across, (b, a, d),
// if any, is split too.
void GreedyTriangulation::SplitEdge(int32_t t, int edge, int32_t p) {
    const Triangle old = triangles_[size_t(t)];
    const int32_t a = old.v[edge], b = old.v[Next(edge)], c = old.v[Prev(edge)];
    const int32_t u = old.next[edge];
    const int32_t t1 = int32_t(triangles_.size());
    const int32_t u1 = u < 0 ? -1 : t1 + 1;
    int32_t u0 = u;
    triangles_[size_t(t)] = {{a, p, c}, {u1, t1, old.next[Prev(edge)]}};
    triangles_.push_back({{p, b, c}, {u0, old.next[Next(edge)], t}});
    Relink(old.next[Next(edge)], t, t1);
    Touch(t);
    Touch(t1);
    if (u >= 0) {
        const Triangle across = triangles_[size_t(u)];
        int f = 0;
        while (across.v[f] != b) {
            ++f;
        }
        const int32_t d = across.v[Prev(f)];
        triangles_[size_t(u)] = {{b, p, d}, {t1, u1, across.next[Prev(f)]}};
        triangles_.push_back({{p, a, d}, {t, across.next[Next(f)], u}});
        Relink(across.next[Next(f)], u, u1);
        Touch(u);
        Touch(u1);
    }
    Legalize(t, 2);
    Legalize(t1, 1);
    if (u >= 0) {
        Legalize(u, 2);
        Legalize(u1, 1);
    }
}

// Edge `edge` of t lies opposite the new vertex; flips it while the vertex
// across lies inside t's circumcircle.
void GreedyTriangulation::Legalize(int32_t t, int edge) {
    const int32_t u = triangles_[size_t(t)].next[edge];
    if (u < 0) {
        return;
    }
    const Triangle tt = triangles_[size_t(t)], uu = triangles_[size_t(u)];
    const int32_t a = tt.v[edge], b = tt.v[Next(edge)], p = tt.v[Prev(edge)];
    int f = 0;
    while (uu.v[f] != b) {
        ++f;
    }
    const int32_t q = uu.v[Prev(f)];
    if (!InCircle(At(a), At(b), At(p), At(q))) {
        return;
    }
    // (a, b, p) and (b, a, q) become (p, a, q) and (q, b, p).
    const int32_t ta = tt.next[Prev(edge)], tb = tt.next[Next(edge)];
    const int32_t ua = uu.next[Next(f)], ub = uu.next[Prev(f)];
    triangles_[size_t(t)] = {{p, a, q}, {ta, ua, u}};
    triangles_[size_t(u)] = {{q, b, p}, {ub, tb, t}};
    Relink(ua, u, t);
    Relink(tb, t, u);
    Touch(t);
    Touch(u);
    Legalize(t, 1);
    Legalize(u, 0);
}

void GreedyTriangulation::RescanTouched() {
    for (int32_t t : touched_) {
        flags_[size_t(t)] &= uint8_t(~kTouched);
        Scan(t);
    }
    touched_.clear();
}

// Whether the triangle's interior overlaps any on cell and any off cell.
void GreedyTriangulation::CellCoverage(const Triangle& t, bool& anyOn, bool& anyOff) const {
    const Point corners[3] = {Corner(t, 0), Corner(t, 1), Corner(t, 2)};
    const int64_t zLow = std::min({corners[0].z, corners[1].z, corners[2].z});
    const int64_t zHigh = std::max({corners[0].z, corners[1].z, corners[2].z});
    anyOn = anyOff = false;
    for (int64_t z = zLow; z < zHigh; ++z) {
        // The x extent of the triangle within the strip [z, z + 1] is reached
        // at corners inside the strip or where edges cross its two lines.
        int64_t cellLow = std::numeric_limits<int64_t>::max(),
                cellHigh = std::numeric_limits<int64_t>::min();
        for (int k = 0; k < 3; ++k) {
            const Point e0 = corners[k], e1 = corners[Next(k)];
            if (e0.z >= z && e0.z <= z + 1) {
                cellLow = std::min(cellLow, e0.x);
                cellHigh = std::max(cellHigh, e0.x - 1);
            }
            if (e0.z == e1.z) {
                continue;
            }
            for (int64_t line : {z, z + 1}) {
                if (line <= std::min(e0.z, e1.z) || line >= std::max(e0.z, e1.z)) {
                    continue;
                }
                const int64_t dz = e1.z - e0.z, num = e0.x * dz + (line - e0.z) * (e1.x - e0.x);
                const int64_t den = dz > 0 ? dz : -dz, n = dz > 0 ? num : -num;
                cellLow = std::min(cellLow, FloorDiv(n, den));
                cellHigh = std::max(cellHigh, CeilDiv(n, den) - 1);
            }
        }
        cellLow = std::max<int64_t>(cellLow, 0);
        cellHigh = std::min<int64_t>(cellHigh, width_ - 2);
        for (int64_t x = cellLow; x <= cellHigh; ++x) {
            const bool on = cellOn_[size_t(x + z * (width_ - 1))] != 0;
            anyOn = anyOn || on;
            anyOff = anyOff || !on;
            if (anyOn && anyOff) {
                return;
            }
        }
    }
}

// A sample not yet inserted strictly inside the triangle's circumcircle,
// nearest its centre. A lattice triangle with no such sample is half a cell,
// so a triangle over both on and off cells always has one somewhere; inserting
// it removes the triangle.
int32_t GreedyTriangulation::SampleInCircumcircle(const Triangle& t) const {
    const Point a = Corner(t, 0), b = Corner(t, 1), c = Corner(t, 2);
    const double bx = double(b.x - a.x), bz = double(b.z - a.z), cx = double(c.x - a.x),
                 cz = double(c.z - a.z);
    const double d = 2.0 * (bx * cz - bz * cx);
    const double ux = (cz * (bx * bx + bz * bz) - bz * (cx * cx + cz * cz)) / d;
    const double uz = (bx * (cx * cx + cz * cz) - cx * (bx * bx + bz * bz)) / d;
    const double radius = std::sqrt(ux * ux + uz * uz);
    const double centreX = double(a.x) + ux, centreZ = double(a.z) + uz;
    const int64_t x0 = std::max<int64_t>(0, int64_t(std::floor(centreX - radius)));
    const int64_t x1 = std::min<int64_t>(width_ - 1, int64_t(std::ceil(centreX + radius)));
    const int64_t z0 = std::max<int64_t>(0, int64_t(std::floor(centreZ - radius)));
    const int64_t z1 = std::min<int64_t>(depth_ - 1, int64_t(std::ceil(centreZ + radius)));
    int32_t best = -1;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int64_t z = z0; z <= z1; ++z) {
        for (int64_t x = x0; x <= x1; ++x) {
            const int64_t s = x + z * width_;
            if (inserted_[size_t(s)] || !InCircle(a, b, c, {x, z})) {
                continue;
            }
            const double distance = std::hypot(double(x) - centreX, double(z) - centreZ);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = int32_t(s);
            }
        }
    }
    return best;
}

namespace {

// A row's largest |height - plane| and the first sample that has it.
struct RowWorst {
    double error;
    int64_t x;
};

// The largest |height - plane| over one row of a triangle's samples and
// where it is first reached, two samples at a time, each difference
// computed exactly as the one-by-one walk does: the weights are integers,
// exact in doubles, and the sums go in the same order. Each lane keeps its
// own first largest, so the row is walked once.
RowWorst WorstInRow(const float* heights, const TriangleRow& row, const TrianglePlane& plane) {
    int64_t x = row.xLow;
    double weightB = double(row.weightB), weightC = double(row.weightC);
    RowWorst worst{-1.0, x};
#ifdef __SSE2__
    if (row.xHigh - x >= 1) {
        const __m128d ha = _mm_set1_pd(plane.ha), riseB = _mm_set1_pd(plane.riseB),
                      riseC = _mm_set1_pd(plane.riseC);
        const __m128d stepB = _mm_set1_pd(2.0 * double(plane.stepB)),
                      stepC = _mm_set1_pd(2.0 * double(plane.stepC));
        const __m128d sign = _mm_set1_pd(-0.0), two = _mm_set1_pd(2.0);
        __m128d wB = _mm_set_pd(weightB + double(plane.stepB), weightB);
        __m128d wC = _mm_set_pd(weightC + double(plane.stepC), weightC);
        __m128d position = _mm_set_pd(double(x + 1), double(x));
        __m128d most = _mm_set1_pd(-1.0), where = position;
        for (; x + 1 <= row.xHigh; x += 2) {
            const __m128d h = _mm_cvtps_pd(_mm_castsi128_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(heights + row.rowStart + x))));
            const __m128d at =
                _mm_add_pd(_mm_add_pd(ha, _mm_mul_pd(wB, riseB)), _mm_mul_pd(wC, riseC));
            const __m128d error = _mm_andnot_pd(sign, _mm_sub_pd(h, at));
            const __m128d larger = _mm_cmpgt_pd(error, most);
            most = _mm_max_pd(most, error);
            where = _mm_or_pd(_mm_and_pd(larger, position), _mm_andnot_pd(larger, where));
            wB = _mm_add_pd(wB, stepB);
            wC = _mm_add_pd(wC, stepC);
            position = _mm_add_pd(position, two);
        }
        // The even samples' lane, then the odd's: on a tie the first.
        const double even = _mm_cvtsd_f64(most), odd = _mm_cvtsd_f64(_mm_unpackhi_pd(most, most));
        const double evenX = _mm_cvtsd_f64(where),
                     oddX = _mm_cvtsd_f64(_mm_unpackhi_pd(where, where));
        worst = odd > even || (odd == even && oddX < evenX) ? RowWorst{odd, int64_t(oddX)}
                                                            : RowWorst{even, int64_t(evenX)};
        weightB = _mm_cvtsd_f64(wB);
        weightC = _mm_cvtsd_f64(wC);
    }
#endif
    for (; x <= row.xHigh; ++x, weightB += double(plane.stepB), weightC += double(plane.stepC)) {
        const double error =
            std::abs(double(heights[row.rowStart + x]) - plane.at(weightB, weightC));
        if (error > worst.error) {
            worst = {error, x};
        }
    }
    return worst;
}

}  // namespace

// The sample farthest from the triangle's plane, the first in row order on
// ties; returns the triangle's error, its corners' included (b and c can
// miss their own heights by a rounding).
double GreedyTriangulation::WorstSample(const Triangle& t, double& worst,
                                        int32_t& candidate) const {
    const double corner[3] = {Height(t.v[0]), Height(t.v[1]), Height(t.v[2])};
    TrianglePlane plane;
    ForEachRowIn<true>(width_, t.v, corner, plane, [&](const TriangleRow& row) {
        const RowWorst rowWorst = WorstInRow(heights_, row, plane);
        if (rowWorst.error > worst) {
            worst = rowWorst.error;
            candidate = int32_t(row.rowStart + rowWorst.x);
        }
    });
    // At b the weights are (area, 0), at c (0, area), at a both 0: exact.
    const double area = double(Orient(Corner(t, 0), Corner(t, 1), Corner(t, 2)));
    return std::max({worst, std::abs(corner[1] - plane.at(area, 0.0)),
                     std::abs(corner[2] - plane.at(0.0, area))});
}

void GreedyTriangulation::Scan(int32_t index) {
    const Triangle& t = triangles_[size_t(index)];
    bool mixed = false, offOnly = false;
    if (!cellOn_.empty()) {
        bool anyOn = false, anyOff = false;
        CellCoverage(t, anyOn, anyOff);
        offOnly = !anyOn;
        mixed = anyOn && anyOff;
    }
    offOnlyCount_ += int64_t(offOnly) - int64_t((flags_[size_t(index)] & kOffOnly) != 0);
    flags_[size_t(index)] = offOnly ? kOffOnly : 0;
    double worst = kNothingToDo;
    int32_t candidate = -1, onOutline = -1;
    const bool alongInnerSide = !offOnly && HasInnerSideEdge(t);
    double error = kNotMeasured;
    if (!offOnly && !mixed && !alongInnerSide) {
        error = WorstSample(t, worst, candidate);
    } else if (!offOnly) {
        // In a triangulation the only inserted samples in a triangle's
        // closure are its corners.
        ForEachSample<true>(t, [&](int64_t sample, double difference) {
            if (alongInnerSide && OnInnerSide(At(int32_t(sample)))) {
                return;
            }
            const double error = std::abs(difference);
            if (error > worst) {
                worst = error;
                candidate = int32_t(sample);
            }
            if (mixed && onOutline < 0 && OnHoleOutline(sample)) {
                onOutline = int32_t(sample);
            }
        });
    }
    if (mixed) {
        // The outline of the holes is where the triangle must be cut.
        if (onOutline >= 0) {
            candidate = onOutline;
        }
        if (candidate < 0) {
            candidate = SampleInCircumcircle(t);
        }
        if (candidate < 0) {
            throw ToolError("simplify: cannot separate a triangle from the holes");
        }
        worst = kMustSplit;
    }
    if (errors_.size() < triangles_.size()) {
        errors_.resize(triangles_.size());
    }
    errors_[size_t(index)] = error;
    // A triangle within the limit is never split: kept out of the queue,
    // which then holds only the few still to refine and stays small.
    if (candidate >= 0 && worst > goodEnough_) {
        queue_.place(index, worst, candidate);
    } else {
        queue_.remove(index);
    }
}

std::optional<int64_t> GreedyTriangulation::refine(const SimplifyLimits& limits,
                                                   int64_t stepLimit) {
    if (!anyCellOn_) {
        throw ToolError("cannot simplify the mesh: every cell is a hole");
    }
    goodEnough_ = limits.maxError.value_or(0.0);
    StartWithCorners();
    if (limits.maxError) {
        AddBorderSamples(*limits.maxError);
    }
    AddHoleCorners();
    RescanTouched();
    const int64_t budget = limits.maxTriangles.value_or(std::numeric_limits<int64_t>::max());
    int64_t steps = 0, lastFitting = 0;
    for (;;) {
        // With no split pending, every triangle lies over on cells only or
        // over off cells only, and the count of kept ones is final.
        if (queue_.empty() || queue_.top().priority != kMustSplit) {
            if (KeptTriangles() > budget) {
                if (steps == 0) {
                    throw ToolError("--max-triangles " + std::to_string(budget) +
                                    " is too few: keeping the holes' outlines takes " +
                                    std::to_string(KeptTriangles()) + " triangles");
                }
                return lastFitting;
            }
            lastFitting = steps;
            // An insertion adds at most two triangles, more only when the
            // splits it forces at the holes do.
            if (queue_.empty() || steps == stepLimit || KeptTriangles() + 2 > budget) {
                return std::nullopt;
            }
            ++steps;
        }
        // Inserting the candidate rewrites the triangle, which is scanned
        // again with the others it changed.
        const TriangleQueue::Entry top = queue_.top();
        Insert(top.candidate, top.triangle);
        RescanTouched();
    }
}

IndexedMesh GreedyTriangulation::collect() { return MeshOfTriangles(mesh_, collectTriangles()); }

RefinedTriangles GreedyTriangulation::collectTriangles() {
    RefinedTriangles out;
    // Everything but the triangles is done with once the error is measured:
    // freed before the mesh's arrays are made.
    queue_ = {};
    out.corners.reserve(3 * size_t(KeptTriangles()));
    out.errors.reserve(size_t(KeptTriangles()));
    for (size_t i = 0; i < triangles_.size(); ++i) {
        if (!(flags_[i] & kOffOnly)) {
            out.corners.insert(out.corners.end(), std::begin(triangles_[i].v),
                               std::end(triangles_[i].v));
            double error = errors_[i];
            if (error == kNotMeasured) {
                error = 0.0;
                ForEachSample(triangles_[i], [&](int64_t, double difference) {
                    error = std::max(error, std::abs(difference));
                });
            }
            out.errors.push_back(error);
            out.maxError = std::max(out.maxError, error);
        }
    }
    triangles_ = {};
    flags_ = {};
    errors_ = {};
    packed_ = {};
    inserted_ = {};
    return out;
}

namespace {

// Which samples are kept, a bit each (2 MiB at 4097², where numbers would
// take 64), with the count of kept samples before each word: a kept
// sample's number in sample order is its rank, found in constant time.
class KeptSamples {
public:
    KeptSamples(int64_t samples, const std::vector<int32_t>& corners)
        : bits_(size_t((samples + 63) / 64)), before_(bits_.size()) {
        for (int32_t s : corners) {
            bits_[size_t(s) / 64] |= uint64_t{1} << (size_t(s) % 64);
        }
        uint32_t count = 0;
        for (size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = count;
            count += uint32_t(std::popcount(bits_[w]));
        }
        count_ = count;
    }

    size_t count() const { return count_; }
    uint32_t number(int32_t s) const {
        const uint64_t below = (uint64_t{1} << (size_t(s) % 64)) - 1;
        return before_[size_t(s) / 64] + uint32_t(std::popcount(bits_[size_t(s) / 64] & below));
    }
    // Calls visit(sample) for each kept sample, in sample order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (size_t w = 0; w < bits_.size(); ++w) {
            for (uint64_t word = bits_[w]; word != 0; word &= word - 1) {
                visit(size_t(64 * w + size_t(std::countr_zero(word))));
            }
        }
    }

private:
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> before_;
    size_t count_ = 0;
};

}  // namespace

IndexedMesh MeshOfTriangles(const MeshView& mesh, const RefinedTriangles& triangles) {
    IndexedMesh out;
    out.grid = mesh.grid;
    out.maxError = triangles.maxError;
    // Kept samples are numbered in sample order.
    const KeptSamples kept(mesh.grid.samples(), triangles.corners);
    out.vertices.reserve(kept.count());
    out.uvs.reserve(kept.count());
    out.normals.reserve(kept.count());
    kept.forEach([&](size_t s) {
        out.vertices.push_back(mesh.vertices[s]);
        out.uvs.push_back(mesh.uvs[s]);
        out.normals.push_back(mesh.normals[s]);
    });
    out.indices.resize(triangles.corners.size());
    for (size_t i = 0; i + 3 <= triangles.corners.size(); i += 3) {
        // Counter-clockwise in (x, z) is clockwise seen from above: reversed,
        // the triangles face up like the job's.
        const int32_t* v = triangles.corners.data() + i;
        out.indices[i] = kept.number(v[0]);
        out.indices[i + 1] = kept.number(v[2]);
        out.indices[i + 2] = kept.number(v[1]);
    }
    return out;
}

}  // namespace gridmesh::tool
