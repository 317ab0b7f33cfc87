// Simplified meshes on small grids: every sample of an on cell within the
// limit (checked here by brute force, not with the simplifier's own scan),
// on cells covered once and off cells not at all, kept vertices copied bit
// for bit, and fewer triangles for larger limits.
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "tests/tools/mesh_fixture.h"
#include "tools/gridmesh.h"
#include "tools/stages/greedy_triangulation.h"
#include "tools/stages/simplify.h"
#include "tools/stages/tiled_refinement.h"
#include "tools/stages/vertical_error.h"

namespace gridmesh::tool {
namespace {

using testing::GridFixture;
using testing::Hash;

// Strictly inside the triangle (a, b, c) seen from above, either winding.
bool Inside(const Float3& a, const Float3& b, const Float3& c, double x, double z) {
    const auto side = [&](const Float3& p, const Float3& q) {
        return (double(q.x) - p.x) * (z - p.z) - (double(q.z) - p.z) * (x - p.x);
    };
    const double s0 = side(a, b), s1 = side(b, c), s2 = side(c, a);
    return (s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0);
}

// The triangles' heights at (x, z) for each triangle whose closure holds it.
std::vector<double> HeightsAt(const IndexedMesh& mesh, double x, double z) {
    std::vector<double> heights;
    for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        const Float3 &a = mesh.vertices[mesh.indices[t]], &b = mesh.vertices[mesh.indices[t + 1]],
                     &c = mesh.vertices[mesh.indices[t + 2]];
        const double area =
            (double(b.x) - a.x) * (double(c.z) - a.z) - (double(b.z) - a.z) * (double(c.x) - a.x);
        const double wb =
            ((double(c.x) - a.x) * (z - a.z) - (double(c.z) - a.z) * (x - a.x)) / -area;
        const double wc =
            ((double(b.x) - a.x) * (z - a.z) - (double(b.z) - a.z) * (x - a.x)) / area;
        const double wa = 1.0 - wb - wc;
        if (wa < -1e-9 || wb < -1e-9 || wc < -1e-9) {
            continue;
        }
        heights.push_back(wa * a.y + wb * b.y + wc * c.y);
    }
    return heights;
}

// Checks every property a simplified mesh must have; returns the largest
// vertical distance found by brute force.
double CheckSimplified(const GridFixture& grid, const IndexedMesh& mesh) {
    const int w = grid.grid.width, d = grid.grid.depth;
    // Kept vertices are samples, with the sample's three values bit for bit.
    std::set<std::pair<float, float>> seen;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const Float3& p = mesh.vertices[i];
        const size_t s = size_t(p.x) + size_t(p.z) * size_t(w);
        EXPECT_TRUE(p.x == std::floor(p.x) && p.z == std::floor(p.z) && p.x < float(w) &&
                    p.z < float(d));
        EXPECT_EQ(std::memcmp(&p, &grid.vertices[s], sizeof p), 0) << "vertex " << i;
        EXPECT_EQ(std::memcmp(&mesh.normals[i], &grid.normals[s], sizeof(Float3)), 0)
            << "normal " << i;
        EXPECT_EQ(std::memcmp(&mesh.uvs[i], &grid.uvs[s], sizeof(Float2)), 0) << "uv " << i;
        EXPECT_TRUE(seen.insert({p.x, p.z}).second) << "vertex " << i << " repeated";
    }
    // Wound like the job's triangles: the normal of each points up.
    for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        const Float3 &a = mesh.vertices[mesh.indices[t]], &b = mesh.vertices[mesh.indices[t + 1]],
                     &c = mesh.vertices[mesh.indices[t + 2]];
        const double up =
            (double(b.z) - a.z) * (double(c.x) - a.x) - (double(b.x) - a.x) * (double(c.z) - a.z);
        EXPECT_GT(up, 0.0) << "triangle " << t / 3;
    }
    // A point inside each cell (off any line through two samples): covered
    // by exactly one triangle when the cell is on, by none when it is off.
    for (int z = 0; z + 1 < d; ++z) {
        for (int x = 0; x + 1 < w; ++x) {
            const double px = x + 0.3183098861, pz = z + 0.5772156649;
            int covering = 0;
            for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
                covering +=
                    Inside(mesh.vertices[mesh.indices[t]], mesh.vertices[mesh.indices[t + 1]],
                           mesh.vertices[mesh.indices[t + 2]], px, pz);
            }
            EXPECT_EQ(covering, grid.cellOn(x, z) ? 1 : 0) << "cell (" << x << ", " << z << ")";
        }
    }
    // Every sample of an on cell against the triangles that hold it.
    double worst = 0.0;
    for (int z = 0; z < d; ++z) {
        for (int x = 0; x < w; ++x) {
            const bool used = (x > 0 && z > 0 && grid.cellOn(x - 1, z - 1)) ||
                              (x + 1 < w && z > 0 && grid.cellOn(x, z - 1)) ||
                              (x > 0 && z + 1 < d && grid.cellOn(x - 1, z)) ||
                              (x + 1 < w && z + 1 < d && grid.cellOn(x, z));
            if (!used) {
                continue;
            }
            const std::vector<double> heights = HeightsAt(mesh, x, z);
            EXPECT_FALSE(heights.empty()) << "sample (" << x << ", " << z << ") uncovered";
            for (double h : heights) {
                worst = std::max(worst, std::abs(h - grid.vertices[size_t(x + z * w)].y));
            }
        }
    }
    EXPECT_NEAR(mesh.maxError, worst, 1e-5) << "the reported error is the measured one";
    return worst;
}

struct GridCase {
    const char* name;
    GridSize size;
    std::function<float(int, int)> height;
    std::function<bool(int, int)> cellOn;
};

std::vector<GridCase> GridCases() {
    return {
        {"flat", {9, 9}, [](int, int) { return 3.0f; }, {}},
        {"spike", {9, 9}, [](int x, int z) { return x == 4 && z == 4 ? 10.0f : 0.0f; }, {}},
        {"ramp", {11, 6}, [](int x, int z) { return 0.5f * float(x) + 0.25f * float(z); }, {}},
        {"ridge",
         {13, 9},
         [](int x, int) { return std::max(0.0f, 6.0f - 2.0f * float(std::abs(x - 6))); },
         {}},
        {"rough odd size", {17, 6}, [](int x, int z) { return 4.0f * Hash(x, z); }, {}},
        {"one cell", {2, 2}, [](int x, int z) { return float(x * 2 + z); }, {}},
        {"one row of cells", {12, 2}, [](int x, int) { return float(x % 3); }, {}},
        {"ring of holes",
         {12, 10},
         [](int x, int z) { return 2.0f * Hash(x, z) + 0.3f * float(x); },
         [](int x, int z) {
             return !(x >= 3 && x <= 7 && z >= 3 && z <= 5 && !(x == 5 && z == 4));
         }},
        {"holes at the edges",
         {15, 11},
         [](int x, int z) { return std::sin(0.7f * float(x)) + 0.2f * float(z); },
         [](int x, int z) {
             return !((x < 3 && z < 2) || (x == 13 && z % 2 == 0) || (x + z == 9));
         }},
        {"only a diagonal on",
         {8, 8},
         [](int x, int z) { return Hash(x, z); },
         [](int x, int z) { return x == z; }},
    };
}

TEST(SimplifyMesh, StaysWithinTheLimitAndKeepsHolesAndVertices) {
    for (const GridCase& c : GridCases()) {
        SCOPED_TRACE(c.name);
        const GridFixture grid(c.size, c.height, c.cellOn);
        int64_t previous = std::numeric_limits<int64_t>::max();
        for (double limit : {0.0, 0.05, 0.5, 2.0, 100.0}) {
            SCOPED_TRACE("max error " + std::to_string(limit));
            const IndexedMesh mesh =
                SimplifyMesh(grid.view(), {.maxError = limit, .maxTriangles = {}});
            EXPECT_LE(CheckSimplified(grid, mesh), limit + 1e-6);
            EXPECT_LE(mesh.triangleCount(), previous)
                << "a larger limit never needs more triangles here";
            previous = mesh.triangleCount();
        }
    }
}

TEST(SimplifyMesh, TakesTheFewestTrianglesWhereTheShapeIsKnown) {
    const struct {
        const char* name;
        GridFixture grid;
        double limit;
        int64_t triangles;
    } cases[] = {
        {"flat, exact", GridFixture({9, 9}, [](int, int) { return 3.0f; }), 0.0, 2},
        {"plane, exact",
         GridFixture({11, 6}, [](int x, int z) { return 0.5f * float(x) + 0.25f * float(z); }), 0.0,
         2},
        {"spike below the limit",
         GridFixture({9, 9}, [](int x, int z) { return x == 4 && z == 4 ? 10.0f : 0.0f; }), 10.0,
         2},
        // The spike's sample joined to the four corners.
        {"spike above the limit",
         GridFixture({9, 9}, [](int x, int z) { return x == 4 && z == 4 ? 10.0f : 0.0f; }), 9.0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            SimplifyMesh(c.grid.view(), {.maxError = c.limit, .maxTriangles = {}}).triangleCount(),
            c.triangles);
    }
}

TEST(SimplifyMesh, TriangleBudgetIsKeptAndBuysAccuracy) {
    const auto rough = [](int x, int z) { return 5.0f * Hash(x / 3, z / 3) + 0.1f * Hash(x, z); };
    const struct {
        const char* name;
        GridFixture grid;
        std::vector<int64_t> budgets;  // rising
        // How far below the budget the mesh may stop while it still has
        // samples to insert: an insertion next to a hole can force splits
        // past the budget, and the mesh is then the one before it.
        int64_t shortfall;
    } cases[] = {
        {"rough", GridFixture({21, 17}, rough), {2, 10, 40, 160, 640}, 2},
        // Triangles over the hole are not written and do not count.
        {"a large hole",
         GridFixture({25, 21}, rough,
                     [](int x, int z) { return !(x >= 5 && x <= 18 && z >= 4 && z <= 15); }),
         {40, 160, 1000},
         2},
        {"scattered holes, a split forced past the budget",
         GridFixture(
             {14, 14}, [](int x, int z) { return 3.0f * Hash(x + 5, z); },
             [](int x, int z) { return Hash(x * 7 + 5, z * 13 - 5) * 6.0f >= 2.0f; }),
         {140, 400},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double previous = std::numeric_limits<double>::infinity();
        for (int64_t budget : c.budgets) {
            SCOPED_TRACE(budget);
            const IndexedMesh mesh =
                SimplifyMesh(c.grid.view(), {.maxError = {}, .maxTriangles = budget});
            const double error = CheckSimplified(c.grid, mesh);
            EXPECT_LE(mesh.triangleCount(), budget);
            if (error > 1e-5) {
                EXPECT_GE(mesh.triangleCount(), budget - c.shortfall)
                    << "samples were left to insert";
            }
            EXPECT_LT(error, previous);
            previous = error;
        }
        EXPECT_LT(previous, 1e-5)
            << "the largest budget holds the whole grid: only rounding in the check is left";
    }
}

TEST(SimplifyMesh, NeighbouringTilesKeepTheSameSamplesOnTheirSharedSide) {
    // The two tiles share the column x = 12 of the left and x = 0 of the
    // right; their insides differ.
    const auto shared = [](int x, int z) { return 3.0f * Hash(x + 100, z); };
    const GridFixture left(
        {13, 15}, [&](int x, int z) { return x == 12 ? shared(12, z) : 3.0f * Hash(x, z); });
    const GridFixture right(
        {9, 15}, [&](int x, int z) { return x == 0 ? shared(12, z) : 5.0f * Hash(x, z + 7); });
    for (double limit : {0.1, 0.7}) {
        std::set<float> leftSide, rightSide;
        for (const Float3& p :
             SimplifyMesh(left.view(), {.maxError = limit, .maxTriangles = {}}).vertices) {
            if (p.x == 12.0f) {
                leftSide.insert(p.z);
            }
        }
        for (const Float3& p :
             SimplifyMesh(right.view(), {.maxError = limit, .maxTriangles = {}}).vertices) {
            if (p.x == 0.0f) {
                rightSide.insert(p.z);
            }
        }
        EXPECT_EQ(leftSide, rightSide) << "limit " << limit;
        EXPECT_GT(leftSide.size(), 2u);
        EXPECT_LT(leftSide.size(), 15u);
    }
}

TEST(SimplifyMesh, RefusesWhatCannotBeMade) {
    const GridFixture allOff(
        {5, 5}, [](int, int) { return 0.0f; }, [](int, int) { return false; });
    EXPECT_THROW(SimplifyMesh(allOff.view(), {.maxError = 1.0, .maxTriangles = {}}), ToolError);
    // Separating a hole in the middle from its surroundings takes more than
    // the two triangles asked for.
    const GridFixture holed(
        {7, 7}, [](int, int) { return 0.0f; }, [](int x, int z) { return x != 3 || z != 3; });
    try {
        SimplifyMesh(holed.view(), {.maxError = {}, .maxTriangles = 2});
        ADD_FAILURE() << "no error";
    } catch (const ToolError& error) {
        EXPECT_NE(std::string(error.what()).find("--max-triangles 2 is too few"), std::string::npos)
            << error.what();
    }
}

TEST(SimplifyMesh, HolesOfAnyShapeStayHoles) {
    // Scattered masks of several densities: lone holes, holes touching at
    // corners, islands of on cells.
    for (int seed = 0; seed < 200; ++seed) {
        const int density = 1 + seed % 4;  // about a density-in-six share of cells off
        const GridFixture grid(
            {11 + seed % 5, 9 + seed % 3}, [&](int x, int z) { return 3.0f * Hash(x + seed, z); },
            [&](int x, int z) {
                return Hash(x * 7 + seed, z * 13 - seed) * 6.0f >= float(density);
            });
        if (std::none_of(grid.triangles.begin(), grid.triangles.end(),
                         [](int32_t e) { return e != 0; })) {
            continue;
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (double limit : {0.3, 5.0}) {
            const IndexedMesh mesh =
                SimplifyMesh(grid.view(), {.maxError = limit, .maxTriangles = {}});
            EXPECT_LE(CheckSimplified(grid, mesh), limit + 1e-6);
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// Every edge inside the grid is shared by two triangles, one each way:
// a vertex on another triangle's edge (where tiles would crack) fails this.
void ExpectWatertight(const IndexedMesh& mesh) {
    std::map<std::pair<uint32_t, uint32_t>, int> edges;
    for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            ++edges[{mesh.indices[t + k], mesh.indices[t + (k + 1) % 3]}];
        }
    }
    const float right = float(mesh.grid.width - 1), far = float(mesh.grid.depth - 1);
    for (const auto& [edge, count] : edges) {
        EXPECT_EQ(count, 1);
        const Float3 &a = mesh.vertices[edge.first], &b = mesh.vertices[edge.second];
        const bool onOutline = (a.x == b.x && (a.x == 0.0f || a.x == right)) ||
                               (a.z == b.z && (a.z == 0.0f || a.z == far));
        if (!onOutline) {
            EXPECT_TRUE(edges.count({edge.second, edge.first}))
                << "edge (" << a.x << ", " << a.z << ") - (" << b.x << ", " << b.z
                << ") has no twin";
        }
    }
}

TEST(SimplifyMesh, TilesMeetWithoutCracksOnAnyThreadCount) {
    const struct {
        const char* name;
        GridFixture grid;
        int64_t tileCells;
    } cases[] = {
        {"rough, small tiles",
         GridFixture({23, 17}, [](int x, int z) { return 4.0f * Hash(x, z); }), 5},
        // Ridges across the tiles' sides, a last tile narrower than the rest.
        {"ridges across the sides",
         GridFixture({30, 12},
                     [](int x, int z) {
                         return 3.0f * std::abs(std::sin(0.9f * float(x + z))) + 0.1f * Hash(x, z);
                     }),
         8},
        {"one row of tiles", GridFixture({40, 4}, [](int x, int) { return float(x % 5); }), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (double limit : {0.0, 0.3, 2.0}) {
            SCOPED_TRACE("max error " + std::to_string(limit));
            const IndexedMesh one =
                MeshOfTriangles(c.grid.view(), RefineInTiles(c.grid.view(), limit, c.tileCells, 1));
            EXPECT_LE(CheckSimplified(c.grid, one), limit + 1e-6);
            ExpectWatertight(one);
            for (unsigned threads : {2u, 3u, 0u}) {
                const IndexedMesh other = MeshOfTriangles(
                    c.grid.view(), RefineInTiles(c.grid.view(), limit, c.tileCells, threads));
                EXPECT_EQ(other.indices, one.indices) << threads << " threads";
                EXPECT_EQ(other.vertices.size(), one.vertices.size()) << threads << " threads";
            }
        }
    }
}

TEST(SimplifyMesh, TiledTrianglesCarryTheirOwnErrors) {
    // The errors come from the refinement's last scans and follow each
    // tile's triangles through their reordering for the cache: each must
    // be its own triangle's, measured here apart, and their largest the
    // mesh's.
    const GridFixture grid({23, 17}, [](int x, int z) { return 4.0f * Hash(x, z); });
    for (double limit : {0.0, 0.3, 2.0}) {
        SCOPED_TRACE("max error " + std::to_string(limit));
        const RefinedTriangles refined = RefineInTiles(grid.view(), limit, 5, 2);
        ASSERT_EQ(refined.errors.size() * 3, refined.corners.size());
        double largest = 0.0;
        for (size_t t = 0; t < refined.errors.size(); ++t) {
            const std::vector<uint32_t> one(refined.corners.begin() + 3 * t,
                                            refined.corners.begin() + 3 * t + 3);
            EXPECT_EQ(refined.errors[t], MeasureVerticalError(grid.view(), one))
                << "triangle " << t;
            largest = std::max(largest, refined.errors[t]);
        }
        EXPECT_EQ(refined.maxError, largest);
    }
}

TEST(SimplifyMesh, TiledMeshesComeInDrawingOrder) {
    // Each tile's triangles are ordered for the vertex cache on its own:
    // the mesh must stay about as cache-friendly as one order over it all,
    // its vertices numbered in first use.
    const GridFixture grid({int32_t(2 * kRefinementTileCells + 3), 48}, [](int x, int z) {
        return 3.0f * std::sin(0.05f * float(x)) * std::cos(0.11f * float(z)) + 0.3f * Hash(x, z);
    });
    const SimplifyLimits limits{.maxError = 0.2, .maxTriangles = {}};
    ASSERT_TRUE(RefinesInTiles(grid.view(), limits, kRefinementTileCells));
    const IndexedMesh tiled = SimplifyMesh(grid.view(), limits, 2);
    ASSERT_GT(tiled.triangleCount(), 1000);
    uint32_t used = 0;
    for (uint32_t v : tiled.indices) {
        ASSERT_LE(v, used) << "vertices not in first-use order";
        used = std::max(used, v + 1);
    }
    EXPECT_EQ(used, tiled.vertices.size());
    IndexedMesh whole = tiled;
    OrderForDrawing(whole);
    const auto missRatio = [](const IndexedMesh& mesh) {
        return meshopt_analyzeVertexCache(mesh.indices.data(), mesh.indices.size(),
                                          mesh.vertices.size(), 16, 0, 0)
            .acmr;
    };
    EXPECT_LE(missRatio(tiled), 1.05 * missRatio(whole));
}

TEST(SimplifyMesh, SamplesKeptOnlyForTheTilesSidesAreTakenOutAgain) {
    // Ridges along z: every side between tiles stacked along z keeps the
    // three kinks, which the straight ridge lines do without. Only the
    // sides' ends on the grid's outline stay.
    const int32_t depth = int32_t(2 * kRefinementTileCells + 80);
    const GridFixture ridges({13, depth}, [](int x, int) {
        return std::max(0.0f, 6.0f - 2.0f * float(std::abs(x - 6)));
    });
    const IndexedMesh tiled = SimplifyMesh(ridges.view(), {.maxError = 0.1, .maxTriangles = {}});
    EXPECT_LE(CheckSimplified(ridges, tiled), 0.1 + 1e-6);
    ExpectWatertight(tiled);
    const std::vector<int64_t> cuts = SideCuts(depth - 1, kRefinementTileCells);
    ASSERT_EQ(cuts.size(), 4u);
    for (size_t i = 1; i + 1 < cuts.size(); ++i) {
        std::set<float> onSide;
        for (const Float3& p : tiled.vertices) {
            if (p.z == float(cuts[i])) {
                onSide.insert(p.x);
            }
        }
        EXPECT_EQ(onSide, (std::set<float>{0.0f, 12.0f})) << "side at z = " << cuts[i];
    }
}

TEST(SimplifyMesh, LongSidesKeepTheSameSamplesTiledOrNot) {
    // The left grid has a hole, so it is refined whole; the right one is
    // refined in tiles. Their shared side, longer than a tile, must keep
    // the same samples.
    const int32_t depth = int32_t(2 * kRefinementTileCells + 40);
    const auto shared = [](int, int z) { return 3.0f * Hash(7, z / 5) + 0.2f * Hash(8, z); };
    const GridFixture left(
        {6, depth}, [&](int x, int z) { return x == 5 ? shared(5, z) : Hash(x, z); },
        [](int x, int z) { return x != 1 || z != 9; });
    const GridFixture right(
        {6, depth}, [&](int x, int z) { return x == 0 ? shared(5, z) : 2.0f * Hash(x, z); });
    const SimplifyLimits limits{.maxError = 0.3, .maxTriangles = {}};
    ASSERT_FALSE(RefinesInTiles(left.view(), limits, kRefinementTileCells));
    ASSERT_TRUE(RefinesInTiles(right.view(), limits, kRefinementTileCells));
    std::set<float> leftSide, rightSide;
    for (const Float3& p : SimplifyMesh(left.view(), limits).vertices) {
        if (p.x == 5.0f) {
            leftSide.insert(p.z);
        }
    }
    for (const Float3& p : SimplifyMesh(right.view(), limits).vertices) {
        if (p.x == 0.0f) {
            rightSide.insert(p.z);
        }
    }
    EXPECT_EQ(leftSide, rightSide);
    EXPECT_GT(leftSide.size(), 4u);
}

TEST(SimplifyMesh, LargeGridsWithoutHolesAreRefinedInTiles) {
    const GridSize size{int32_t(2 * kRefinementTileCells + 3), 4};
    const auto height = [](int x, int z) { return 2.0f * Hash(x / 4, z) + 0.01f * float(x); };
    const GridFixture grid(size, height);
    const SimplifyLimits limits{.maxError = 0.5, .maxTriangles = {}};
    EXPECT_TRUE(RefinesInTiles(grid.view(), limits, kRefinementTileCells));
    EXPECT_FALSE(
        RefinesInTiles(grid.view(), {.maxError = {}, .maxTriangles = 1000}, kRefinementTileCells));
    const GridFixture holed(size, height, [](int x, int) { return x != 100; });
    EXPECT_FALSE(RefinesInTiles(holed.view(), limits, kRefinementTileCells));
    const IndexedMesh one = SimplifyMesh(grid.view(), limits, 1);
    EXPECT_LE(CheckSimplified(grid, one), 0.5 + 1e-6);
    ExpectWatertight(one);
    const IndexedMesh two = SimplifyMesh(grid.view(), limits, 2);
    EXPECT_EQ(two.indices, one.indices);
    EXPECT_EQ(two.vertices.size(), one.vertices.size());
}

}  // namespace
}  // namespace gridmesh::tool
