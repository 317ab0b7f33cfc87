// Solid bases: closed (every edge of two triangles, by position), wound
// outwards (each edge once each way, positive volume equal to the prisms
// under the surface), around the grid's edge and every hole; and the
// binary STL file they are written to (z up, in millimetres).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "tests/tools/mesh_fixture.h"
#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/stl_writer.h"
#include "tools/stages/simplify.h"
#include "tools/stages/solid_base.h"

namespace gridmesh::tool {
namespace {

using testing::GridFixture;
using testing::Hash;

using Key = std::tuple<float, float, float>;
// Checks that a solid base added under a grid surface, raw or simplified, is closed and wound
// outwards, and that the STL writer puts every triangle of such a solid into a binary file.
// Corners are welded by exact position, so the edge checks join walls and bottom to the surface
// even where one position has several vertices. The solid's signed volume is compared with prisms
// measured from the surface down to its lowest drawn height minus the depth. The STL file is read
// back as raw bytes: an 80-byte header, a 4-byte triangle count, then 50 bytes per facet.
Key KeyOf(const Float3& p) { return {p.x, p.y, p.z}; }

// Triangles with their corners welded by position.
std::vector<std::array<int, 3>> WeldedTriangles(const IndexedMesh& mesh) {
    std::map<Key, int> ids;
    std::vector<std::array<int, 3>> triangles;
    for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        std::array<int, 3> corners;
        for (size_t k = 0; k < 3; ++k) {
            // The id is computed before emplace runs, and emplace inserts only when the position
            // is new, so a new position gets the next id and a repeated one gets its old id
            // through first->second: positions P, Q, P give ids 0, 1, 0.
            corners[k] = ids.emplace(KeyOf(mesh.vertices[mesh.indices[t + k]]), int(ids.size()))
                             .first->second;
        }
        triangles.push_back(corners);
    }
    return triangles;
}

double SignedVolume(const IndexedMesh& mesh) {
    double volume = 0.0;
    for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        const Float3 &a = mesh.vertices[mesh.indices[t]], &b = mesh.vertices[mesh.indices[t + 1]],
                     &c = mesh.vertices[mesh.indices[t + 2]];
        // The triple product a·(b×c)/6 is the signed volume of the tetrahedron joining the
        // triangle to the origin; summed over a closed mesh the origin cancels and the enclosed
        // volume is left, its sign set by the winding.
        volume += (double(a.x) * (double(b.y) * c.z - double(b.z) * c.y) -
                   double(a.y) * (double(b.x) * c.z - double(b.z) * c.x) +
                   double(a.z) * (double(b.x) * c.y - double(b.y) * c.x)) /
                  6.0;
    }
    return volume;
}

// The prisms between each surface triangle and the bottom.
double VolumeUnder(const MeshView& surface, float bottom) {
    double volume = 0.0;
    ForEachTriangle(surface, [&](const int32_t* c) {
        const Float3 &a = surface.vertices[size_t(c[0])], &b = surface.vertices[size_t(c[1])],
                     &d = surface.vertices[size_t(c[2])];
        // Area of the triangle seen from above, half the cross product in x and z; the absolute
        // value makes either winding count the same.
        const double area = std::abs((double(b.x) - a.x) * (double(d.z) - a.z) -
                                     (double(b.z) - a.z) * (double(d.x) - a.x)) /
                            2;
        // A prism with a flat sloped top holds its base area times its mean height above the
        // bottom: area 0.5 with heights 1, 2 and 3 over a bottom at 0 gives 1.0.
        volume += area * ((double(a.y) + b.y + d.y) / 3.0 - bottom);
    });
    return volume;
}

float LowestOn(const MeshView& surface) {
    // Starts at infinity so the first corner replaces it; only corners of triangles that
    // ForEachTriangle visits count, not every vertex in the view.
    float lowest = INFINITY;
    ForEachTriangle(surface, [&](const int32_t* c) {
        for (int k = 0; k < 3; ++k) {
            lowest = std::min(lowest, surface.vertices[size_t(c[k])].y);
        }
    });
    return lowest;
}

// The solid starts with the surface's triangles in their drawing order, each
// corner's position, normal and texture coordinate copied bit for bit, and
// uses every vertex it has.
void ExpectSurfaceCopiedFirst(const MeshView& surface, const IndexedMesh& solid) {
    const std::vector<uint32_t> drawn = TriangleIndices(surface);
    // Asks for at least as many corners again for the walls and bottom, which also keeps the loop
    // below within solid.indices.
    ASSERT_GE(solid.indices.size(), 2 * drawn.size());
    for (size_t i = 0; i < drawn.size(); ++i) {
        const uint32_t from = drawn[i], to = solid.indices[i];
        EXPECT_EQ(std::memcmp(&solid.vertices[to], &surface.vertices[from], sizeof(Float3)), 0)
            << "corner " << i;
        EXPECT_EQ(std::memcmp(&solid.normals[to], &surface.normals[from], sizeof(Float3)), 0)
            << "corner " << i;
        EXPECT_EQ(std::memcmp(&solid.uvs[to], &surface.uvs[from], sizeof(Float2)), 0)
            << "corner " << i;
    }
    // One flag per vertex, set by every index; any flag left at zero is a vertex no triangle uses.
    std::vector<uint8_t> used(solid.vertices.size());
    for (uint32_t v : solid.indices) {
        used[v] = 1;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0) << "unused vertices";
}

// Where on cells meet only at a corner, the outline pinches and the solid
// touches itself along the vertical edge there: four wall triangles share
// it, two each way. Everywhere else each edge has one triangle each way.
void ExpectClosedAndOutward(const MeshView& surface, float depth, bool pinches) {
    // An ASSERT failing inside ExpectSurfaceCopiedFirst only returns from that helper, so the edge
    // and volume checks here still run.
    const IndexedMesh solid = AddSolidBase(surface, depth);
    ExpectSurfaceCopiedFirst(surface, solid);
    std::map<std::pair<int, int>, int> directed;
    for (const auto& t : WeldedTriangles(solid)) {
        for (int k = 0; k < 3; ++k) {
            ++directed[{t[size_t(k)], t[size_t((k + 1) % 3)]}];
        }
    }
    for (const auto& [edge, count] : directed) {
        // A directed edge with no reverse means a gap in the solid, and the count check below
        // would have nothing to compare with.
        const auto reverse = directed.find({edge.second, edge.first});
        ASSERT_NE(reverse, directed.end())
            << "edge " << edge.first << "-" << edge.second << " is open";
        // Equal counts each way let a pinched vertical edge pass with two triangles each way,
        // while count 1 is still required when the outline does not pinch.
        EXPECT_EQ(count, reverse->second) << "edge " << edge.first << "-" << edge.second;
        if (!pinches) {
            EXPECT_EQ(count, 1) << "edge " << edge.first << "-" << edge.second;
        }
    }
    // The tolerance is relative, so large and small expected volumes are held to the same share of
    // error.
    const double expected = VolumeUnder(surface, LowestOn(surface) - depth);
    EXPECT_GT(SignedVolume(solid), 0.0);
    EXPECT_NEAR(SignedVolume(solid), expected, 1e-6 * expected);
    // Walls and bottom (the only normals not pointing up here) get unit normals.
    for (const Float3& n : solid.normals) {
        if (n.y <= 0.0f) {
            EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-6f);
        }
    }
}

TEST(SolidBase, IsClosedAndOutwardAroundEdgesAndHoles) {
    const struct {
        const char* name;
        GridFixture grid;
        bool pinches;
    } cases[] = {
        {"flat", GridFixture({4, 3}, [](int, int) { return 2.0f; }), false},
        {"rough odd size", GridFixture({9, 6}, [](int x, int z) { return 3.0f * Hash(x, z); }),
         false},
        {"hole inside",
         GridFixture(
             {8, 8}, [](int x, int z) { return Hash(x, z) - 5.0f; },
             [](int x, int z) { return !(x >= 2 && x <= 4 && z >= 3 && z <= 4); }),
         false},
        {"holes at the edges",
         GridFixture(
             {9, 7}, [](int x, int z) { return std::sin(float(x + z)); },
             [](int x, int z) {
                 return !((x == 0 && z < 2) || (x == 8 && z > 3) || (x == 4 && z == 0));
             }),
         false},
        {"a diagonal of holes",
         GridFixture(
             {9, 7}, [](int x, int z) { return Hash(x, z); },
             [](int x, int z) { return x + z != 6; }),
         true},
        {"cells meeting at corners",
         GridFixture(
             {6, 6}, [](int x, int z) { return Hash(x, z); },
             [](int x, int z) { return (x + z) % 2 == 0; }),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectClosedAndOutward(c.grid.view(), 1.5f, c.pinches);
        // The same grid is checked again after simplification, with a thinner base, so both a grid
        // view and a mesh's view go through AddSolidBase.
        const IndexedMesh simplified =
            SimplifyMesh(c.grid.view(), {.maxError = 0.4, .maxTriangles = {}});
        SCOPED_TRACE("simplified");
        ExpectClosedAndOutward(simplified.view(), 0.25f, c.pinches);
    }
}

TEST(SolidBase, RefusesADepthLostInRounding) {
    // Near 1e9 a float steps by 64, so a depth of 1 vanishes when subtracted from the heights and
    // must be refused, while 1000 survives; a depth of 0 is refused as well.
    const GridFixture high({3, 3}, [](int, int) { return 1e9f; });
    EXPECT_THROW(AddSolidBase(high.view(), 1.0f), ToolError);
    EXPECT_NO_THROW(AddSolidBase(high.view(), 1000.0f));
    EXPECT_THROW(AddSolidBase(high.view(), 0.0f), ToolError);
}

TEST(StlWriter, WritesEachTriangleWithItsOutwardUnitNormal) {
    testing::ScratchDir dir;
    const GridFixture grid(
        {5, 4}, [](int x, int z) { return Hash(x, z); }, [](int x, int) { return x != 2; });
    const IndexedMesh solid = AddSolidBase(grid.view(), 1.0f);
    OutputFile out(dir.file("solid.stl"));
    EXPECT_EQ(WriteStl(solid.view(), out, 2.5f), solid.triangleCount());
    out.commit();

    const std::string bytes = testing::ReadBytes(dir.file("solid.stl"));
    // 84 bytes of header and count plus 50 bytes for each triangle, so any extra or missing facet
    // shows up here.
    ASSERT_EQ(bytes.size(), 84 + 50 * size_t(solid.triangleCount()));
    uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(count, uint32_t(solid.triangleCount()));
    for (size_t t = 0; t < count; ++t) {
        float facet[12];
        // Twelve floats: the normal first, then the three corners; the two bytes after them in
        // each 50-byte facet are not checked.
        std::memcpy(facet, bytes.data() + 84 + 50 * t, sizeof facet);
        const Float3 n{facet[0], facet[1], facet[2]};
        Float3 corners[3];
        for (size_t k = 0; k < 3; ++k) {
            corners[k] = {facet[3 + 3 * k], facet[4 + 3 * k], facet[5 + 3 * k]};
            // Z up in millimetres: (x, -z, y) times 2.5 mm a unit.
            const Float3 v = solid.vertices[solid.indices[3 * t + k]];
            // Tuples compare the floats exactly, so the writer must scale and swap axes just as
            // here: a vertex (1, 2, 3) must become (2.5, -7.5, 5).
            EXPECT_EQ(KeyOf(corners[k]), KeyOf({v.x * 2.5f, -v.z * 2.5f, v.y * 2.5f})) << t;
        }
        const Float3 &a = corners[0], &b = corners[1], &c = corners[2];
        // (b - a) × (c - a) points to the side the corners wind around; a positive dot product
        // with the stored normal means the normal agrees with the winding.
        const double cx =
            (double(b.y) - a.y) * (double(c.z) - a.z) - (double(b.z) - a.z) * (double(c.y) - a.y);
        const double cy =
            (double(b.z) - a.z) * (double(c.x) - a.x) - (double(b.x) - a.x) * (double(c.z) - a.z);
        const double cz =
            (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
        EXPECT_GT(n.x * cx + n.y * cy + n.z * cz, 0.0) << t;
        EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f) << t;
    }
}

}  // namespace
}  // namespace gridmesh::tool
