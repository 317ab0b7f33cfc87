#include "tools/stages/tangent_bake.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

struct Vec3 {
    double x, y, z;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(double s, Vec3 a) { return {s * a.x, s * a.y, s * a.z}; }
double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 Normalized(Vec3 a, Vec3 fallback) {
    const double length = std::sqrt(Dot(a, a));
    return length > 1e-12 ? (1.0 / length) * a : fallback;
}
Vec3 Of(Float3 v) { return {v.x, v.y, v.z}; }

// A point of the grid in samples: x along a row, z down the rows.
struct GridPoint {
    double x, z;
};

double Cross2(GridPoint o, GridPoint a, GridPoint b) {
    return (a.x - o.x) * (b.z - o.z) - (a.z - o.z) * (b.x - o.x);
}

// The weights of p's corners a, b, c; nullopt for a triangle without area.
std::optional<std::array<double, 3>> Barycentric(GridPoint p, GridPoint a, GridPoint b,
                                                 GridPoint c) {
    const double area = Cross2(a, b, c);
    if (std::abs(area) < 1e-12) {
        return std::nullopt;
    }
    const double wb = Cross2(a, p, c) / area;
    const double wc = Cross2(a, b, p) / area;
    return std::array<double, 3>{1.0 - wb - wc, wb, wc};
}

double Smallest(const std::array<double, 3>& weights) {
    return std::min({weights[0], weights[1], weights[2]});
}

// The grid's horizontal directions in world space: of its columns (u)
// and of its rows (v), from the first sample to its neighbours.
struct GridAxes {
    Vec3 east, south;
};

GridAxes AxesOf(const MeshView& full) {
    const size_t width = size_t(full.grid.width);
    const Vec3 origin = Of(full.vertices[0]);
    const Vec3 across = Of(full.vertices[1]), down = Of(full.vertices[width]);
    return {Normalized({across.x - origin.x, 0.0, across.z - origin.z}, {1, 0, 0}),
            Normalized({down.x - origin.x, 0.0, down.z - origin.z}, {0, 0, 1})};
}

GridPoint SampleOf(const MeshView& full, int32_t index) {
    return {double(index % full.grid.width), double(index / full.grid.width)};
}

// The full grid's normal at p, interpolated over the job's triangle there
// as a viewer interpolates it; bilinear over a hole's cell.
Vec3 FullNormalAt(const MeshView& full, GridPoint p) {
    const int32_t width = full.grid.width;
    const int32_t cx = std::clamp(int32_t(std::floor(p.x)), 0, width - 2);
    const int32_t cz = std::clamp(int32_t(std::floor(p.z)), 0, full.grid.depth - 2);
    const int32_t* entries = full.triangles.data() + 6 * (size_t(cz) * size_t(width - 1) + cx);
    if (IsOnCell(entries)) {
        std::optional<std::array<double, 3>> best;
        const int32_t* bestCorners = nullptr;
        for (const int32_t* corners : {entries, entries + 3}) {
            const auto weights =
                Barycentric(p, SampleOf(full, corners[0]), SampleOf(full, corners[1]),
                            SampleOf(full, corners[2]));
            if (weights && (!best || Smallest(*weights) > Smallest(*best))) {
                best = weights;
                bestCorners = corners;
            }
        }
        if (best) {
            Vec3 sum{0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                sum = sum + (*best)[k] * Of(full.normals[size_t(bestCorners[k])]);
            }
            return Normalized(sum, {0, 1, 0});
        }
    }
    const double fx = p.x - cx, fz = p.z - cz;
    const size_t first = size_t(cz) * size_t(width) + size_t(cx);
    const Vec3 sum = ((1 - fx) * (1 - fz)) * Of(full.normals[first]) +
                     (fx * (1 - fz)) * Of(full.normals[first + 1]) +
                     ((1 - fx) * fz) * Of(full.normals[first + size_t(width)]) +
                     (fx * fz) * Of(full.normals[first + size_t(width) + 1]);
    return Normalized(sum, {0, 1, 0});
}

// A vertex's frame as a viewer builds it: normal, tangent and
// cross(normal, tangent) * w, interpolated across the triangle.
struct Frame {
    Vec3 tangent, bitangent, normal;
};

Frame VertexFrame(Float3 normal, Float4 tangent) {
    const Vec3 n = Of(normal), t{tangent.x, tangent.y, tangent.z};
    return {t, double(tangent.w) * Cross(n, t), n};
}

// `n` in the frame (tangent, bitangent, normal): the texel that the
// viewer's normalize(T x + B y + N z) turns back into `n`.
Vec3 InFrame(const Frame& f, Vec3 n) {
    // Negative for a left-handed frame (w = -1), near zero only for a
    // degenerate one.
    const double det = Dot(f.tangent, Cross(f.bitangent, f.normal));
    if (!(std::abs(det) > 1e-9)) {
        return {0, 0, 1};
    }
    const Vec3 m{Dot(n, Cross(f.bitangent, f.normal)) / det,
                 Dot(f.tangent, Cross(n, f.normal)) / det,
                 Dot(f.tangent, Cross(f.bitangent, n)) / det};
    return Normalized(m, {0, 0, 1});
}

struct TexelGrid {
    GridSize size;
    double stepX, stepZ;  // grid samples per texel

    double centreX(int32_t i) const { return (i + 0.5) * stepX; }
    double centreZ(int32_t j) const { return (j + 0.5) * stepZ; }
    // The texels whose centres lie in [low, high] of the grid's x (or z).
    static std::pair<int32_t, int32_t> Span(double low, double high, double step, int32_t count) {
        const auto first = int32_t(std::max(0.0, std::ceil(low / step - 0.5 - 1e-9)));
        const auto last =
            int32_t(std::min(double(count - 1), std::floor(high / step - 0.5 + 1e-9)));
        return {first, last};
    }
};

void StoreTexel(TangentSpaceMap& map, int32_t i, int32_t j, Vec3 texel) {
    uint8_t* rgb = map.rgb.data() + 3 * (size_t(j) * size_t(map.size.width) + size_t(i));
    rgb[0] = NormalComponentToByte(float(texel.x));
    rgb[1] = NormalComponentToByte(float(texel.y));
    rgb[2] = NormalComponentToByte(float(texel.z));
}

// Fills the texels whose centres lie in one triangle of `mesh`.
void BakeTriangle(const MeshView& full, const IndexedMesh& mesh, const uint32_t* corners,
                  const TexelGrid& texels, TangentSpaceMap& map) {
    std::array<GridPoint, 3> points;
    std::array<Frame, 3> frames;
    for (int k = 0; k < 3; ++k) {
        const Float2 uv = mesh.uvs[corners[k]];
        points[k] = {double(uv.x) * (full.grid.width - 1), double(uv.y) * (full.grid.depth - 1)};
        frames[k] = VertexFrame(mesh.normals[corners[k]], map.tangents[corners[k]]);
    }
    const auto [x0, x1] = TexelGrid::Span(std::min({points[0].x, points[1].x, points[2].x}),
                                          std::max({points[0].x, points[1].x, points[2].x}),
                                          texels.stepX, texels.size.width);
    const auto [z0, z1] = TexelGrid::Span(std::min({points[0].z, points[1].z, points[2].z}),
                                          std::max({points[0].z, points[1].z, points[2].z}),
                                          texels.stepZ, texels.size.depth);
    for (int32_t j = z0; j <= z1; ++j) {
        for (int32_t i = x0; i <= x1; ++i) {
            const GridPoint p{texels.centreX(i), texels.centreZ(j)};
            const auto weights = Barycentric(p, points[0], points[1], points[2]);
            if (!weights || Smallest(*weights) < -1e-9) {
                continue;
            }
            Frame f{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
            for (int k = 0; k < 3; ++k) {
                f.tangent = f.tangent + (*weights)[k] * frames[k].tangent;
                f.bitangent = f.bitangent + (*weights)[k] * frames[k].bitangent;
                f.normal = f.normal + (*weights)[k] * frames[k].normal;
            }
            f = {Normalized(f.tangent, {1, 0, 0}), Normalized(f.bitangent, {0, 0, -1}),
                 Normalized(f.normal, {0, 1, 0})};
            StoreTexel(map, i, j, InFrame(f, FullNormalAt(full, p)));
        }
    }
}

// The direction of growing u on the surface the normal `n` stands on: u
// runs along the rows, so that direction lies in the vertical plane of a
// row, across the normal. It is the dP/du that tangent generators derive
// from texture coordinates, so a viewer that ignores TANGENT and derives
// its own frame sees nearly the same one.
Vec3 SurfaceAlongRow(Vec3 n, const GridAxes& axes) {
    Vec3 along = Cross(n, axes.south);
    if (Dot(along, axes.east) < 0) {
        along = -1.0 * along;
    }
    // A normal along the rows (a cliff facing north or south): the east
    // direction flattened onto its plane instead.
    return Normalized(along, Normalized(axes.east + (-Dot(n, axes.east)) * n, axes.east));
}

}  // namespace

std::vector<Float4> VertexTangents(const MeshView& full, const IndexedMesh& mesh) {
    const GridAxes axes = AxesOf(full);
    const Vec3 north = -1.0 * axes.south;
    std::vector<Float4> tangents(mesh.normals.size());
    for (size_t i = 0; i < tangents.size(); ++i) {
        const Vec3 n = Of(mesh.normals[i]);
        const Vec3 t = SurfaceAlongRow(n, axes);
        const float w = Dot(Cross(n, t), north) >= 0 ? 1.0f : -1.0f;
        tangents[i] = {float(t.x), float(t.y), float(t.z), w};
    }
    return tangents;
}

TangentSpaceMap BakeTangentSpaceMap(const MeshView& full, const IndexedMesh& mesh, GridSize size) {
    TangentSpaceMap map{VertexTangents(full, mesh), size, {}};
    map.rgb.resize(3 * size_t(size.samples()));
    for (size_t t = 0; t < map.rgb.size(); t += 3) {
        map.rgb[t] = map.rgb[t + 1] = 128;  // (0, 0, 1): the mesh's own normal
        map.rgb[t + 2] = 255;
    }
    const TexelGrid texels{size, double(full.grid.width - 1) / size.width,
                           double(full.grid.depth - 1) / size.depth};
    for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        BakeTriangle(full, mesh, mesh.indices.data() + t, texels, map);
    }
    return map;
}

}  // namespace gridmesh::tool
