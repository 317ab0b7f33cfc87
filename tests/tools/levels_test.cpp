// The level-of-detail quadtree's parts: its layout, the measured error,
// skirts and the tileset files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/tools/mesh_fixture.h"
#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/level_layout.h"
#include "tools/outputs/level_tileset.h"
#include "tools/stages/level_error.h"
#include "tools/stages/skirts.h"
#include "tools/stages/vertical_error.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using testing::GridFixture;
using testing::Hash;

bool OnAxis(const SampledAxis& axis, int64_t position) {
    for (int64_t i = 0; i < axis.count(); ++i) {
        if (axis.at(i) == position) {
            return true;
        }
    }
    return false;
}

// Each level covers the raster with tiles that share their borders, and
// every sample a tile keeps is a sample of the child that covers it, so
// that a parent's vertices lie on its children's and the raster's edges
// are reached at every level.
TEST(LevelLayout, ParentSamplesAreChildSamplesAndLevelsCoverTheRaster) {
    struct Case {
        GridSize raster;
        int32_t tileSize;
        int32_t levels;
    };
    for (const Case& c : {Case{{9, 9}, 3, 3}, Case{{10, 7}, 3, 4}, Case{{65, 33}, 17, 3},
                          Case{{2, 2}, 2, 1}, Case{{100, 3}, 5, 6}}) {
        SCOPED_TRACE(std::to_string(c.raster.width) + "x" + std::to_string(c.raster.depth));
        const LevelLayout layout(c.raster, c.tileSize);
        ASSERT_EQ(layout.levels(), c.levels);
        EXPECT_EQ(layout.columns(0), 1);
        EXPECT_EQ(layout.rows(0), 1);
        for (int32_t level = 0; level < layout.levels(); ++level) {
            std::set<int64_t> xs, zs;  // every sample column and row the level keeps
            for (int64_t row = 0; row < layout.rows(level); ++row) {
                for (int64_t column = 0; column < layout.columns(level); ++column) {
                    const PixelWindow area = layout.area(level, column, row);
                    const LevelGrid grid = layout.grid(level, column, row);
                    const SampledAxis keptX{grid.x.at(grid.kept.x), grid.x.step,
                                            grid.x.at(grid.kept.x + grid.kept.width - 1)};
                    EXPECT_EQ(keptX.first, area.x);
                    EXPECT_EQ(keptX.last, area.x + area.width - 1);
                    EXPECT_EQ(grid.z.at(grid.kept.z), area.z);
                    EXPECT_EQ(grid.z.at(grid.kept.z + grid.kept.depth - 1),
                              area.z + area.depth - 1);
                    for (int64_t i = 0; i < keptX.count(); ++i) {
                        xs.insert(keptX.at(i));
                    }
                    for (int64_t i = 0; i < grid.kept.depth; ++i) {
                        zs.insert(grid.z.at(grid.kept.z + i));
                    }
                    if (level == layout.finest()) {
                        continue;
                    }
                    // Each kept sample lies on the axes of the child holding it.
                    for (int64_t i = 0; i < keptX.count(); ++i) {
                        const int64_t x = keptX.at(i);
                        const int64_t child = std::min(
                            2 * column + (x >= layout.area(level + 1, 2 * column + 1, 0).x &&
                                          2 * column + 1 < layout.columns(level + 1)),
                            layout.columns(level + 1) - 1);
                        EXPECT_TRUE(OnAxis(layout.grid(level + 1, child, 2 * row).x, x))
                            << "level " << level << " column " << column << " x " << x;
                    }
                }
            }
            EXPECT_EQ(*xs.begin(), 0);
            EXPECT_EQ(*xs.rbegin(), c.raster.width - 1);
            EXPECT_EQ(*zs.rbegin(), c.raster.depth - 1);
            if (level == layout.finest()) {
                EXPECT_EQ(int64_t(xs.size()), c.raster.width);  // every sample
                EXPECT_EQ(int64_t(zs.size()), c.raster.depth);
            }
        }
    }
}

// A coarse level of 10 x 7 samples in tiles of 3: stride 8 at the root,
// the last column 9 taken one sample after 8, and an apron of one level
// sample where the raster goes on.
TEST(LevelLayout, GridsTakeEveryStrideSampleAndTheRastersLast) {
    const LevelLayout layout({10, 7}, 3);
    const LevelGrid root = layout.grid(0, 0, 0);
    EXPECT_EQ(root.x.count(), 3);
    EXPECT_EQ(root.x.at(1), 8);
    EXPECT_EQ(root.x.at(2), 9);
    EXPECT_EQ(root.z.count(), 2);
    EXPECT_EQ(root.z.at(1), 6);
    const LevelGrid inner = layout.grid(2, 1, 0);  // stride 2, samples 4 to 8
    EXPECT_EQ(inner.x.first, 2);
    EXPECT_EQ(inner.x.count(), 5);  // 2 | 4 6 8 | 9
    EXPECT_EQ(inner.x.at(4), 9);
    EXPECT_EQ(inner.kept.x, 1);
    EXPECT_EQ(inner.kept.width, 3);
    EXPECT_EQ(inner.kept.z, 0);
    EXPECT_EQ(inner.kept.depth, 3);
}

// Fed a row at a time, the scan finds the largest distance the whole-grid
// measure finds for the same triangles, over meshes of every shape of
// triangle a simplified level has; samples without a height are passed.
TEST(LevelErrorScan, MatchesTheWholeGridMeasureRowByRow) {
    const GridFixture full({13, 11}, [](int x, int z) { return 40.0f * Hash(x, z) + float(x); });
    std::vector<std::vector<uint32_t>> meshes = {
        // two triangles over the grid, wound either way
        {0, 12, 142, 0, 142, 130},
        {0, 142, 12, 0, 130, 142},
        // a fan of thin and wide triangles around an inner sample
        {0, 12, 66, 12, 142, 66, 142, 130, 66, 130, 0, 66, 3, 5, 136},
        // a coarser level's grid: cells two samples wide split either way,
        // samples on every edge, bounded by whole steps per row
        {},
    };
    std::vector<uint32_t>& coarse = meshes.back();
    for (uint32_t z = 0; z + 2 < 11; z += 2) {
        for (uint32_t x = 0; x + 2 < 13; x += 2) {
            const uint32_t a = z * 13 + x, b = a + 2, c = a + 26, d = a + 28;
            if ((x + z) % 4 == 0) {
                coarse.insert(coarse.end(), {a, c, b, b, c, d});
            } else {
                coarse.insert(coarse.end(), {a, d, b, a, c, d});
            }
        }
    }
    for (const std::vector<uint32_t>& indices : meshes) {
        std::vector<Point> corners;
        std::vector<double> heights;
        for (int32_t s = 0; s < int32_t(full.vertices.size()); ++s) {
            corners.push_back({s % 13, s / 13});
            heights.push_back(double(full.vertices[size_t(s)].y));
        }
        LevelErrorScan scan(corners, heights, indices);
        for (int64_t z = 0; z < 11; ++z) {
            std::vector<double> row;
            for (int64_t x = 0; x < 13; ++x) {
                row.push_back(double(full.vertices[size_t(z * 13 + x)].y));
            }
            scan.addRow(z, 0, row);
        }
        EXPECT_DOUBLE_EQ(scan.error(), MeasureVerticalError(full.view(), indices));
        EXPECT_GT(scan.error(), 1.0);
    }
    // The worst sample without a height: the error is the next worst.
    std::vector<Point> corners = {{0, 0}, {4, 0}, {0, 4}};
    const std::vector<double> heights = {0, 0, 0};
    const std::vector<uint32_t> triangle = {0, 1, 2};
    LevelErrorScan scan(corners, heights, triangle);
    for (int64_t z = 0; z <= 4; ++z) {
        std::vector<double> row(9, 1.0);  // from x = -2: samples beside it do not count
        row[0] = 50.0;
        if (z == 1) {
            row[3] = NAN;
            row[4] = 3.0;
        }
        scan.addRow(z, -2, row);
    }
    EXPECT_DOUBLE_EQ(scan.error(), 3.0);
}

// The horizontal direction a triangle's face points in, from its corners.
Float3 FaceNormal(const IndexedMesh& mesh, size_t t) {
    const Float3 a = mesh.vertices[mesh.indices[t]], b = mesh.vertices[mesh.indices[t + 1]],
                 c = mesh.vertices[mesh.indices[t + 2]];
    const Float3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

// Skirts close every open edge, the outline's and a hole's, with walls
// hanging `depth` below it that face away from the surface; afterwards
// the only open edges are the skirts' lower ones.
TEST(Skirts, HangFromEveryOpenEdgeFacingOutwards) {
    const GridFixture fixture(
        {5, 4}, [](int x, int z) { return 3.0f * Hash(x, z); },
        [](int x, int z) { return !(x == 2 && z == 1); });
    IndexedMesh mesh = IndexedCopy(fixture.view());
    const size_t vertices = mesh.vertices.size(), triangles = mesh.indices.size();
    const int64_t open = AddSkirts(mesh, 2.5f);
    EXPECT_EQ(open, 2 * 4 + 2 * 3 + 4);  // the outline and the hole's rim
    EXPECT_EQ(mesh.vertices.size(), vertices + size_t(open));
    EXPECT_EQ(mesh.indices.size(), triangles + 6 * size_t(open));
    for (size_t v = vertices; v < mesh.vertices.size(); ++v) {
        EXPECT_EQ(mesh.normals[v].y, mesh.normals[v].y);  // copied, not left unset
    }
    for (size_t t = triangles; t < mesh.indices.size(); t += 3) {
        const Float3 normal = FaceNormal(mesh, t);
        EXPECT_EQ(normal.y, 0.0f);  // a vertical wall
        // Away from the surface: from the centre of the grid (2, 1.5) at the
        // outline, towards the hole's centre (2.5, 1.5) at its rim.
        const Float3 corner = mesh.vertices[mesh.indices[t]];
        const bool rim = corner.x >= 2 && corner.x <= 3 && corner.z >= 1 && corner.z <= 2;
        const float dx = rim ? 2.5f - corner.x : corner.x - 2.0f;
        const float dz = rim ? 1.5f - corner.z : corner.z - 1.5f;
        EXPECT_GT(normal.x * dx + normal.z * dz, 0.0f) << "triangle " << t / 3;
    }
    // Closed but for the bottom: every edge left open lies 2.5 below.
    IndexedMesh again = mesh;
    const size_t before = again.vertices.size();
    EXPECT_EQ(AddSkirts(again, 1.0f), open);
    for (size_t v = before; v < again.vertices.size(); ++v) {
        EXPECT_GE(again.vertices[v].y, -2.5f - 1.0f - 1e-6f);
        EXPECT_LE(again.vertices[v].y, 3.0f - 2.5f - 1.0f + 1e-6f);
    }
}

// Two holes meeting at one corner leave a vertex with two open fans: each
// rim gets its own walls, in the order the triangles walk them, and a
// mesh whose triangles are listed in another order gets the same walls.
TEST(Skirts, SeparateTheRimsOfHolesMeetingAtACorner) {
    const GridFixture fixture(
        {5, 5}, [](int x, int z) { return Hash(x, z); },
        [](int x, int z) { return !((x == 1 && z == 1) || (x == 2 && z == 2)); });
    IndexedMesh mesh = IndexedCopy(fixture.view());
    IndexedMesh reversed = mesh;
    for (size_t t = 0; t < reversed.indices.size() / 2; t += 3) {
        std::swap_ranges(reversed.indices.begin() + ptrdiff_t(t),
                         reversed.indices.begin() + ptrdiff_t(t + 3),
                         reversed.indices.end() - ptrdiff_t(t + 3));
    }
    const size_t before = mesh.indices.size();
    EXPECT_EQ(AddSkirts(mesh, 1.0f), 4 * 4 + 2 * 4);  // the outline and both rims
    EXPECT_EQ(AddSkirts(reversed, 1.0f), 4 * 4 + 2 * 4);
    // Each wall's top edge is the reverse of an open edge, in triangle order.
    std::vector<std::pair<uint32_t, uint32_t>> tops;
    for (size_t t = before; t < mesh.indices.size(); t += 6) {
        tops.emplace_back(mesh.indices[t], mesh.indices[t + 2]);
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (size_t t = 0; t < before; t += 3) {
        for (size_t k = 0; k < 3; ++k) {
            const uint32_t from = mesh.indices[t + k], to = mesh.indices[t + (k + 1) % 3];
            bool reverse = false;
            for (size_t u = 0; u < before; u += 3) {
                for (size_t j = 0; j < 3; ++j) {
                    reverse = reverse ||
                              (mesh.indices[u + j] == to && mesh.indices[u + (j + 1) % 3] == from);
                }
            }
            if (!reverse) {
                expected.emplace_back(from, to);
            }
        }
    }
    EXPECT_EQ(tops, expected);
}

// A copy of a grid's cells finds its open edges from the outline alone: the
// same skirts, vertex for vertex and in the same order, as the search of
// every edge, for grids one strip wide or several (the last one narrower),
// one cell across, cells split either way; with a hole, the search itself.
TEST(Skirts, OfAGridCopyAreThoseOfTheGeneralSearch) {
    struct Case {
        GridSize grid;
        bool hole;
    };
    for (const Case& c :
         {Case{{2, 2}, false}, Case{{8, 5}, false}, Case{{9, 4}, false}, Case{{23, 6}, false},
          Case{{2, 9}, false}, Case{{17, 2}, false}, Case{{12, 7}, true}}) {
        SCOPED_TRACE(std::to_string(c.grid.width) + "x" + std::to_string(c.grid.depth));
        GridFixture fixture(
            c.grid, [](int x, int z) { return 3.0f * Hash(x, z); },
            [&](int x, int z) { return !(c.hole && x == 4 && z == 3); });
        // Split every other cell along its other diagonal, as a job may.
        for (size_t cell = 1; cell < fixture.triangles.size() / 6; cell += 2) {
            int32_t* e = &fixture.triangles[6 * cell];
            if (IsOnCell(e)) {
                const int32_t v = e[0], w = fixture.grid.width;
                const int32_t flipped[6] = {v, v + w, v + 1, v + 1, v + w, v + w + 1};
                std::copy(flipped, flipped + 6, e);
            }
        }
        const IndexedMesh copy = IndexedCopy(fixture.view());
        IndexedMesh searched = copy, fromOutline = copy;
        const auto depth = [](uint32_t vertex) { return 1.0f + float(vertex % 5); };
        const int64_t open = AddSkirts(searched, depth);
        EXPECT_EQ(AddSkirtsToGridCopy(fromOutline, depth), open);
        EXPECT_EQ(fromOutline.indices, searched.indices);
        ASSERT_EQ(fromOutline.vertices.size(), searched.vertices.size());
        for (size_t v = 0; v < searched.vertices.size(); ++v) {
            EXPECT_EQ(fromOutline.vertices[v].y, searched.vertices[v].y) << v;
            EXPECT_EQ(fromOutline.vertices[v].x, searched.vertices[v].x) << v;
            EXPECT_EQ(fromOutline.uvs[v].x, searched.uvs[v].x) << v;
            EXPECT_EQ(fromOutline.normals[v].z, searched.normals[v].z) << v;
        }
        EXPECT_EQ(open, 2 * (c.grid.width - 1) + 2 * (c.grid.depth - 1) + (c.hole ? 4 : 0));
    }
}

nlohmann::json ReadJson(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// The tileset refines by replacement from a root with content, each tile's
// error as measured (or its children's largest), and keeps every file
// small by moving every fourth level's subtrees to files of their own:
// checked on a 100 000 x 100 000 layout, every tile recorded, none meshed.
TEST(LevelTileset, ReplacesFromTheRootAndStaysSmallAtAnySize) {
    testing::ScratchDir dir;
    const LevelLayout layout({100000, 100000}, 1025);
    ASSERT_EQ(layout.levels(), 8);
    std::vector<LevelSize> sizes;
    for (int32_t level = 0; level < layout.levels(); ++level) {
        sizes.push_back({layout.columns(level), layout.rows(level)});
    }
    LevelRecords records(sizes);
    for (int32_t level = 0; level < layout.levels(); ++level) {
        for (int64_t row = 0; row < layout.rows(level); ++row) {
            for (int64_t column = 0; column < layout.columns(level); ++column) {
                const PixelWindow area = layout.area(level, column, row);
                LevelTileRecord record;
                record.error = level == layout.finest() ? 0.0 : 64.0 / double(1 << level);
                record.min = {double(area.x), -10.0, double(area.z)};
                record.max = {double(area.x + area.width - 1), 20.0,
                              double(area.z + area.depth - 1)};
                records.set(level, column, row, record);
            }
        }
    }
    records.set(1, 1, 1, {.error = 100.0, .min = {50000, -10, 50000}, .max = {99999, 20, 99999}});
    const int64_t files = WriteLevelTileset(dir.path().string(), records);
    EXPECT_EQ(files, 1 + 13 * 13);  // the main file and one per tile of level 4
    const fs::path main = dir.path() / "tileset.json";
    EXPECT_LT(fs::file_size(main), 1'000'000u);
    const nlohmann::json tileset = ReadJson(main);
    const nlohmann::json& root = tileset["root"];
    EXPECT_EQ(root["refine"], "REPLACE");
    EXPECT_EQ(root["content"]["uri"], "tiles/0/0_0.glb");
    EXPECT_EQ(root["geometricError"], 100.0);  // the child's larger error
    EXPECT_EQ(root["children"].size(), 4u);
    EXPECT_EQ(root["children"][0]["geometricError"], 32.0);
    EXPECT_EQ(root["children"][3]["content"]["uri"], "tiles/1/1_1.glb");
    // Down to level 3 in this file; level 4 tiles name their subtree files.
    const nlohmann::json* tile = &root;
    for (int level = 1; level < 4; ++level) {
        tile = &(*tile)["children"][0];
    }
    const nlohmann::json& external = (*tile)["children"][0];
    EXPECT_EQ(external["content"]["uri"], "subtrees/4/0_0.json");
    EXPECT_FALSE(external.contains("children"));
    for (const auto& entry : fs::directory_iterator(dir.path() / "subtrees" / "4")) {
        EXPECT_LT(fs::file_size(entry.path()), 1'000'000u) << entry.path();
    }
    const nlohmann::json subtree = ReadJson(dir.path() / "subtrees/4/0_0.json");
    EXPECT_EQ(subtree["root"]["content"]["uri"], "../../tiles/4/0_0.glb");
    EXPECT_EQ(subtree["root"]["refine"], "REPLACE");
    EXPECT_EQ(subtree["root"]["children"][0]["children"][0]["children"][0]["content"]["uri"],
              "../../tiles/7/0_0.glb");
}

}  // namespace
}  // namespace gridmesh::tool
