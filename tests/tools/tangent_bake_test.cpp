// The tangent-space bake, checked the way a glTF viewer uses its output:
// the texel, decoded and turned through the frame interpolated from the
// simplified mesh's vertex normals and tangents, must give back the full
// grid's normal.
#include "tools/stages/tangent_bake.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "tests/tools/mesh_fixture.h"

namespace gridmesh::tool {
namespace {

using V = std::array<double, 3>;

V Add(V a, V b, double s = 1.0) { return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]}; }
double Dot(V a, V b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V Unit(V a) {
    const double length = std::sqrt(Dot(a, a));
    return {a[0] / length, a[1] / length, a[2] / length};
}
V Cross(V a, V b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
V Of(Float3 v) { return {v.x, v.y, v.z}; }

// A 9 x 9 grid whose normals lean every way, sample by sample; mirrored,
// its rows run towards -z, so u, v and the world make a left-handed frame.
testing::GridFixture BumpyGrid(bool mirrored) {
    testing::GridFixture grid({9, 9}, [](int x, int z) { return 0.3f * float(x * z % 5); });
    for (size_t i = 0; i < grid.vertices.size(); ++i) {
        const float x = grid.vertices[i].x, z = grid.vertices[i].z;
        grid.normals[i] = {0.6f * std::sin(1.3f * x + z), 1.0f, 0.5f * std::cos(0.7f * z - x)};
        if (mirrored) {
            grid.vertices[i].z = -z;
        }
    }
    return grid;
}

// The grid's four corners as two triangles, their normals tilted apart.
IndexedMesh CornerMesh(const testing::GridFixture& full, bool oneTriangle = false) {
    IndexedMesh mesh;
    mesh.grid = full.grid;
    const size_t w = size_t(full.grid.width), last = full.vertices.size() - 1;
    const std::array<size_t, 4> corners = {0, w - 1, last - (w - 1), last};
    const std::array<V, 4> tilts = {V{0.4, 1, 0}, V{-0.3, 1, 0.2}, V{0.1, 1, -0.5}, V{0, 1, 0}};
    for (size_t k = 0; k < 4; ++k) {
        const V n = Unit(tilts[k]);
        mesh.vertices.push_back(full.vertices[corners[k]]);
        mesh.normals.push_back({float(n[0]), float(n[1]), float(n[2])});
        mesh.uvs.push_back(full.uvs[corners[k]]);
    }
    mesh.indices = {0, 2, 1};
    if (!oneTriangle) {
        mesh.indices.insert(mesh.indices.end(), {1, 2, 3});
    }
    return mesh;
}

V DecodeTexel(const TangentSpaceMap& map, int32_t i, int32_t j) {
    const uint8_t* rgb = map.rgb.data() + 3 * (size_t(j) * size_t(map.size.width) + size_t(i));
    return {rgb[0] / 127.5 - 1.0, rgb[1] / 127.5 - 1.0, rgb[2] / 127.5 - 1.0};
}

// The normal a glTF viewer shades with at uv (s, t) of `mesh`: the vertex
// normal, tangent and cross(normal, tangent) * w interpolated and
// normalised, applied to the texel; nullopt outside the mesh.
std::optional<V> ShadedNormal(const IndexedMesh& mesh, const std::vector<Float4>& tangents,
                              double s, double t, V texel) {
    for (size_t k = 0; k + 3 <= mesh.indices.size(); k += 3) {
        const uint32_t* c = &mesh.indices[k];
        const auto uv = [&](int n) { return mesh.uvs[c[n]]; };
        const double area =
            (uv(1).x - uv(0).x) * (uv(2).y - uv(0).y) - (uv(1).y - uv(0).y) * (uv(2).x - uv(0).x);
        const double b1 =
            ((s - uv(0).x) * (uv(2).y - uv(0).y) - (t - uv(0).y) * (uv(2).x - uv(0).x)) / area;
        const double b2 =
            ((uv(1).x - uv(0).x) * (t - uv(0).y) - (uv(1).y - uv(0).y) * (s - uv(0).x)) / area;
        const std::array<double, 3> b = {1 - b1 - b2, b1, b2};
        if (std::min({b[0], b[1], b[2]}) < -1e-9) {
            continue;
        }
        V tangent{}, bitangent{}, normal{};
        for (int n = 0; n < 3; ++n) {
            const V vn = Of(mesh.normals[c[n]]);
            const Float4 vt = tangents[c[n]];
            const V tv{vt.x, vt.y, vt.z};
            tangent = Add(tangent, tv, b[n]);
            bitangent = Add(bitangent, Cross(vn, tv), b[n] * vt.w);
            normal = Add(normal, vn, b[n]);
        }
        V shaded = Add(Add(V{}, Unit(tangent), texel[0]), Unit(bitangent), texel[1]);
        return Unit(Add(shaded, Unit(normal), texel[2]));
    }
    return std::nullopt;
}

// The tangent is dP/du, the surface's slope along a row, as tangent
// generators derive it from the texture coordinates: across the normal and
// in the row's vertical plane (no z), pointing east.
TEST(TangentBake, TangentsFollowTheSurfaceAlongTheRowsSignedForGreenNorth) {
    for (const bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "rows towards -z" : "rows towards +z");
        const testing::GridFixture full = BumpyGrid(mirrored);
        const IndexedMesh mesh = CornerMesh(full);
        const std::vector<Float4> tangents = VertexTangents(full.view(), mesh);
        ASSERT_EQ(tangents.size(), mesh.vertices.size());
        for (size_t i = 0; i < tangents.size(); ++i) {
            const V t{tangents[i].x, tangents[i].y, tangents[i].z}, n = Of(mesh.normals[i]);
            EXPECT_NEAR(Dot(t, t), 1.0, 1e-6) << i;
            EXPECT_NEAR(Dot(t, n), 0.0, 1e-6) << i;
            EXPECT_NEAR(t[2], 0.0, 1e-6) << i;
            EXPECT_GT(t[0], 0.5) << i;  // east, the way u grows
            // cross(n, t) * w must point to the first row (image up, v falling).
            const V bitangent = Cross(n, t);
            EXPECT_EQ(tangents[i].w, mirrored ? -1.0f : 1.0f) << i;
            EXPECT_LT(bitangent[2] * tangents[i].w * (mirrored ? -1.0 : 1.0), -0.5) << i;
        }
    }
}

// With one texel per cell every texel centre lies on its cell's diagonal,
// (x, z)-(x+1, z+1), halfway: there the full grid's normal is the mean of
// the diagonal's two (a bilinear blend of four corners would differ).
TEST(TangentBake, TexelsGiveBackTheFullGridsNormalsThroughTheViewersFrame) {
    for (const bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored ? "rows towards -z" : "rows towards +z");
        const testing::GridFixture full = BumpyGrid(mirrored);
        const IndexedMesh mesh = CornerMesh(full);
        const GridSize texels{full.grid.width - 1, full.grid.depth - 1};
        const TangentSpaceMap map = BakeTangentSpaceMap(full.view(), mesh, texels);
        ASSERT_EQ(map.size, texels);
        ASSERT_EQ(map.rgb.size(), 3 * size_t(texels.samples()));
        double worst = 1.0;
        for (int32_t j = 0; j < texels.depth; ++j) {
            for (int32_t i = 0; i < texels.width; ++i) {
                const size_t v = size_t(i) + size_t(j) * size_t(full.grid.width);
                const V expected = Unit(
                    Add(Of(full.normals[v]), Of(full.normals[v + size_t(full.grid.width) + 1])));
                const auto shaded = ShadedNormal(mesh, map.tangents, (i + 0.5) / texels.width,
                                                 (j + 0.5) / texels.depth, DecodeTexel(map, i, j));
                ASSERT_TRUE(shaded);
                worst = std::min(worst, Dot(*shaded, expected));
            }
        }
        // 8-bit texels: within about half a degree.
        EXPECT_GT(worst, std::cos(0.75 * std::numbers::pi / 180));
    }
}

TEST(TangentBake, TexelsOverNoTriangleKeepTheMeshsOwnNormal) {
    const testing::GridFixture full = BumpyGrid(false);
    const IndexedMesh half = CornerMesh(full, true);  // covers u + v <= 1 only
    const GridSize texels{16, 16};
    const TangentSpaceMap map = BakeTangentSpaceMap(full.view(), half, texels);
    int covered = 0, uncovered = 0;
    for (int32_t j = 0; j < texels.depth; ++j) {
        for (int32_t i = 0; i < texels.width; ++i) {
            const uint8_t* rgb = &map.rgb[3 * size_t(i + j * texels.width)];
            const bool flat = rgb[0] == 128 && rgb[1] == 128 && rgb[2] == 255;
            if ((i + 0.5) + (j + 0.5) > texels.width) {
                EXPECT_TRUE(flat) << i << "," << j;
                ++uncovered;
            } else {
                covered += flat ? 0 : 1;
            }
        }
    }
    EXPECT_EQ(uncovered, 120);
    EXPECT_GT(covered, 100) << "the bumpy normals show under the triangle";
}

}  // namespace
}  // namespace gridmesh::tool
