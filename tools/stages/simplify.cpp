#include "tools/stages/simplify.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

// Grid coordinates of a sample. Everything geometric is decided in exact
// integer arithmetic on them; only heights are floating point.
struct Point {
    int64_t x, z;
};

// The grid coordinates of sample s. Sample indices are 32-bit, so a 32-bit
// division, cheaper than a 64-bit one, gives them.
Point SampleAt(int32_t s, int64_t width) {
    const uint32_t index = uint32_t(s), w = uint32_t(width);
    return {int64_t(index % w), int64_t(index / w)};
}

// Twice the signed area of (a, b, p): positive when counter-clockwise in
// (x, z), zero when collinear. Grid coordinates stay below 2^31, so this fits.
int64_t Orient(Point a, Point b, Point p) {
    return (b.x - a.x) * (p.z - a.z) - (b.z - a.z) * (p.x - a.x);
}

// True when d lies strictly inside the circle through the counter-clockwise
// a, b, c. Terms reach 2^119, so 128-bit integers keep it exact.
bool InCircle(Point a, Point b, Point c, Point d) {
    using Wide = __int128;
    const Wide adx = a.x - d.x, adz = a.z - d.z, bdx = b.x - d.x, bdz = b.z - d.z;
    const Wide cdx = c.x - d.x, cdz = c.z - d.z;
    const Wide alift = adx * adx + adz * adz, blift = bdx * bdx + bdz * bdz,
               clift = cdx * cdx + cdz * cdz;
    return alift * (bdx * cdz - cdx * bdz) + blift * (cdx * adz - adx * cdz) +
               clift * (adx * bdz - bdx * adz) >
           0;
}

int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
    return a / b - ((a % b != 0) && (a < 0));
}
int64_t CeilDiv(int64_t a, int64_t b) {  // b > 0
    return a / b + ((a % b != 0) && (a > 0));
}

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

// Calls visit(sample, height difference from the plane) for every sample in
// the closed triangle (a, b, c) of grid samples, counter-clockwise in (x, z),
// row by row, the plane through the corners at heights `corner`. With
// SkipCorners, the three corners are left out: a corner is always an end of
// its row's span, so trimming the span's ends suffices. `height` gives a
// sample's height.
template <bool SkipCorners = false, typename Height, typename Visit>
void ForEachSampleIn(int64_t width, Height height, const int32_t (&v)[3], const double (&corner)[3],
                     Visit&& visit) {
    const auto at = [&](int32_t s) { return SampleAt(s, width); };
    const Point a = at(v[0]), b = at(v[1]), c = at(v[2]);
    const double ha = corner[0], area = double(Orient(a, b, c));
    const double riseB = (corner[1] - ha) / area, riseC = (corner[2] - ha) / area;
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
    const int64_t stepB = c.z - a.z, stepC = a.z - b.z;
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
        int64_t weightB = Orient(c, a, {xLow, z}), weightC = Orient(a, b, {xLow, z});
        const int64_t rowStart = z * width;
        for (int64_t x = xLow; x <= xHigh; ++x, weightB += stepB, weightC += stepC) {
            const double plane = ha + double(weightB) * riseB + double(weightC) * riseC;
            visit(rowStart + x, height(rowStart + x) - plane);
        }
    }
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

// Triangle priorities: the vertical error of its worst sample, or one of these.
const double kMustSplit = std::numeric_limits<double>::infinity();  // covers on and off cells
constexpr double kNothingToDo = -1.0;

struct Triangle {
    int32_t v[3];     // sample indices, counter-clockwise in (x, z)
    int32_t next[3];  // triangle across edge v[k] -> v[k+1]; -1 on the outline
};

// Per-triangle flags, a byte each: a small array that stays in cache.
constexpr uint8_t kTouched = 1;  // changed since its last scan
constexpr uint8_t kOffOnly = 2;  // covers no on cell: left out of the mesh

// Triangles with something to insert, highest priority first (the lower
// index on ties): a four-ary heap that moves a triangle in place when its
// priority changes, so it never holds stale entries. Four children share one
// or two cache lines, and the tree is half as deep as a binary one.
class TriangleQueue {
public:
    // The priority is kept beside the index so that sifting reads only the
    // heap, and the candidate so that taking the top does too.
    struct Entry {
        double priority;
        int32_t triangle;
        int32_t candidate;  // the sample to insert next
    };

    bool empty() const { return heap_.empty(); }
    const Entry& top() const { return heap_.front(); }

    // Adds t, or moves it after its priority changed.
    void place(int32_t t, double priority, int32_t candidate) {
        if (slots_.size() <= size_t(t)) {
            slots_.resize(size_t(t) + 1, -1);
        }
        int32_t slot = slots_[size_t(t)];
        if (slot < 0) {
            slot = int32_t(heap_.size());
            heap_.push_back({});
        }
        Put({priority, t, candidate}, slot);
        SiftDown(SiftUp(slot));
    }

    void remove(int32_t t) {
        if (slots_.size() <= size_t(t) || slots_[size_t(t)] < 0) {
            return;
        }
        const int32_t slot = slots_[size_t(t)];
        slots_[size_t(t)] = -1;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (last.triangle != t) {
            Put(last, slot);
            SiftDown(SiftUp(slot));
        }
    }

private:
    static constexpr int32_t kArity = 4;

    static bool Before(const Entry& a, const Entry& b) {
        return a.priority > b.priority || (a.priority == b.priority && a.triangle < b.triangle);
    }
    void Put(const Entry& e, int32_t slot) {
        heap_[size_t(slot)] = e;
        slots_[size_t(e.triangle)] = slot;
    }
    int32_t SiftUp(int32_t slot) {
        const Entry e = heap_[size_t(slot)];
        while (slot > 0) {
            const int32_t parent = (slot - 1) / kArity;
            if (!Before(e, heap_[size_t(parent)])) {
                break;
            }
            Put(heap_[size_t(parent)], slot);
            slot = parent;
        }
        Put(e, slot);
        return slot;
    }
    void SiftDown(int32_t slot) {
        const Entry e = heap_[size_t(slot)];
        const int32_t size = int32_t(heap_.size());
        for (;;) {
            const int32_t first = kArity * slot + 1;
            if (first >= size) {
                break;
            }
            int32_t best = first;
            for (int32_t child = first + 1; child < std::min(first + kArity, size); ++child) {
                if (Before(heap_[size_t(child)], heap_[size_t(best)])) {
                    best = child;
                }
            }
            if (!Before(heap_[size_t(best)], e)) {
                break;
            }
            Put(heap_[size_t(best)], slot);
            slot = best;
        }
        Put(e, slot);
    }

    std::vector<Entry> heap_;
    std::vector<int32_t> slots_;  // each triangle's place in heap_, -1 when not queued
};

int Next(int k) { return k == 2 ? 0 : k + 1; }
int Prev(int k) { return k == 0 ? 2 : k - 1; }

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

void GreedyTriangulation::ReadCells() {
    const size_t cells = mesh_.triangles.size() / 6;
    bool allOn = true;
    std::vector<uint8_t> on(cells);
    for (size_t c = 0; c < cells; ++c) {
        const int32_t* e = mesh_.triangles.data() + 6 * c;
        on[c] = (e[0] | e[1] | e[2] | e[3] | e[4] | e[5]) != 0;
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

void GreedyTriangulation::AddBorderSamples(double maxError) {
    const int32_t w = int32_t(width_), d = int32_t(depth_);
    std::vector<int32_t> samples;
    AddSideSamples(0, 1, w, maxError, samples);            // z = 0
    AddSideSamples((d - 1) * w, 1, w, maxError, samples);  // z = depth - 1
    AddSideSamples(0, w, d, maxError, samples);            // x = 0
    AddSideSamples(w - 1, w, d, maxError, samples);        // x = width - 1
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
    if (!offOnly) {
        // In a triangulation the only inserted samples in a triangle's
        // closure are its corners.
        ForEachSample<true>(t, [&](int64_t sample, double difference) {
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

IndexedMesh GreedyTriangulation::collect() {
    IndexedMesh out;
    out.grid = mesh_.grid;
    // The queue and the packed heights are done with once the error is
    // measured: freed before the mesh's arrays are made.
    queue_ = {};
    size_t kept = 0;
    for (size_t i = 0; i < triangles_.size(); ++i) {
        if (!(flags_[i] & kOffOnly)) {
            ++kept;
            ForEachSample(triangles_[i], [&](int64_t, double difference) {
                out.maxError = std::max(out.maxError, std::abs(difference));
            });
        }
    }
    heights_ = {};
    inserted_ = {};
    // Kept samples are numbered in sample order.
    constexpr uint32_t kUnused = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> number(size_t(mesh_.grid.samples()), kUnused);
    for (size_t i = 0; i < triangles_.size(); ++i) {
        if (!(flags_[i] & kOffOnly)) {
            for (int32_t s : triangles_[i].v) {
                number[size_t(s)] = 0;
            }
        }
    }
    const size_t vertexCount = size_t(std::count(number.begin(), number.end(), 0u));
    out.vertices.reserve(vertexCount);
    out.uvs.reserve(vertexCount);
    out.normals.reserve(vertexCount);
    for (size_t s = 0; s < number.size(); ++s) {
        if (number[s] != kUnused) {
            number[s] = uint32_t(out.vertices.size());
            out.vertices.push_back(mesh_.vertices[s]);
            out.uvs.push_back(mesh_.uvs[s]);
            out.normals.push_back(mesh_.normals[s]);
        }
    }
    out.indices.reserve(3 * kept);
    for (size_t i = 0; i < triangles_.size(); ++i) {
        if (flags_[i] & kOffOnly) {
            continue;
        }
        // Counter-clockwise in (x, z) is clockwise seen from above: reversed,
        // the triangles face up like the job's.
        const Triangle& t = triangles_[i];
        out.indices.insert(out.indices.end(), {number[size_t(t.v[0])], number[size_t(t.v[2])],
                                               number[size_t(t.v[1])]});
    }
    return out;
}

}  // namespace

double MeasureVerticalError(const MeshView& full, std::span<const uint32_t> sampleTriangles) {
    std::vector<double> cornerHeights(sampleTriangles.size());
    for (size_t i = 0; i < sampleTriangles.size(); ++i) {
        cornerHeights[i] = double(full.vertices[sampleTriangles[i]].y);
    }
    return MeasureVerticalError(full, sampleTriangles, cornerHeights);
}

double MeasureVerticalError(const MeshView& full, std::span<const uint32_t> sampleTriangles,
                            std::span<const double> cornerHeights) {
    const int64_t width = full.grid.width;
    const VertexHeights heights{full.vertices.data()};
    double worst = 0.0;
    for (size_t first = 0; first + 3 <= sampleTriangles.size(); first += 3) {
        int32_t v[3] = {int32_t(sampleTriangles[first]), int32_t(sampleTriangles[first + 1]),
                        int32_t(sampleTriangles[first + 2])};
        double corner[3] = {cornerHeights[first], cornerHeights[first + 1],
                            cornerHeights[first + 2]};
        const auto at = [&](int32_t s) { return SampleAt(s, width); };
        const int64_t turn = Orient(at(v[0]), at(v[1]), at(v[2]));
        if (turn == 0) {
            continue;
        }
        if (turn < 0) {
            std::swap(v[1], v[2]);
            std::swap(corner[1], corner[2]);
        }
        ForEachSampleIn(width, heights, v, corner, [&](int64_t, double difference) {
            worst = std::max(worst, std::abs(difference));
        });
    }
    return worst;
}

MeshView IndexedMesh::view() const { return {grid, vertices, uvs, normals, {}, indices}; }

IndexedMesh SimplifyMesh(const MeshView& full, const SimplifyLimits& limits) {
    // The triangulation's state goes before the drawing order needs its own.
    IndexedMesh mesh = [&] {
        std::optional<int64_t> fitting;
        {
            GreedyTriangulation triangulation(full);
            fitting = triangulation.refine(limits, std::numeric_limits<int64_t>::max());
            if (!fitting) {
                return triangulation.collect();
            }
        }
        // The last insertion forced splits past the budget. Refinement is
        // deterministic: a fresh run stopped before that insertion fits.
        GreedyTriangulation again(full);
        again.refine(limits, *fitting);
        return again.collect();
    }();
    OrderForDrawing(mesh);
    return mesh;
}

std::vector<uint32_t> TriangleIndices(const MeshView& mesh) {
    std::vector<uint32_t> indices;
    // Six indices per on cell (no more than the six entries of every cell), or
    // the list's own.
    indices.reserve(mesh.triangleList.empty() ? mesh.triangles.size() : mesh.triangleList.size());
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        indices.insert(indices.end(),
                       {uint32_t(corners[0]), uint32_t(corners[1]), uint32_t(corners[2])});
    });
    return indices;
}

IndexedMesh IndexedCopy(const MeshView& mesh) {
    IndexedMesh copy;
    copy.grid = mesh.grid;
    copy.vertices.assign(mesh.vertices.begin(), mesh.vertices.end());
    copy.normals.assign(mesh.normals.begin(), mesh.normals.end());
    copy.uvs.assign(mesh.uvs.begin(), mesh.uvs.end());
    copy.indices = TriangleIndices(mesh);
    return copy;
}

namespace {

// Reorders the triangles for the vertex cache and renumbers their vertices
// in first-use order; returns each vertex's new number (~0u for unused ones)
// and sets `kept` to how many are used.
std::vector<unsigned int> OrderIndices(std::vector<uint32_t>& indices, size_t vertexCount,
                                       size_t& kept) {
    meshopt_optimizeVertexCache(indices.data(), indices.data(), indices.size(), vertexCount);
    std::vector<unsigned int> remap(vertexCount);
    kept =
        meshopt_optimizeVertexFetchRemap(remap.data(), indices.data(), indices.size(), vertexCount);
    meshopt_remapIndexBuffer(indices.data(), indices.data(), indices.size(), remap.data());
    return remap;
}

}  // namespace

void OrderForDrawing(IndexedMesh& mesh) {
    const size_t vertexCount = mesh.vertices.size();
    size_t kept = 0;
    const std::vector<unsigned int> remap = OrderIndices(mesh.indices, vertexCount, kept);
    const auto reorder = [&](auto& stream) {
        using Element = typename std::decay_t<decltype(stream)>::value_type;
        meshopt_remapVertexBuffer(stream.data(), stream.data(), vertexCount, sizeof(Element),
                                  remap.data());
        stream.resize(kept);
    };
    reorder(mesh.vertices);
    reorder(mesh.uvs);
    reorder(mesh.normals);
}

DrawingOrder DrawingOrderOf(const MeshView& mesh) {
    DrawingOrder order;
    order.indices = TriangleIndices(mesh);
    size_t kept = 0;
    const std::vector<unsigned int> remap = OrderIndices(order.indices, mesh.vertices.size(), kept);
    order.sources.resize(kept);
    for (size_t v = 0; v < remap.size(); ++v) {
        if (remap[v] != ~0u) {
            order.sources[remap[v]] = uint32_t(v);
        }
    }
    return order;
}

}  // namespace gridmesh::tool
