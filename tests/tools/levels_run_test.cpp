// A tiled run with levels of detail, from the command line: the tiles of
// every level, their measured errors, their borders, and the tileset read
// back by an independent loader.
#include <gtest/gtest.h>

#include <ogr_spatialref.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <tuple>

#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/mesh_file_readback.h"
#include "tests/tools/node_readers.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using testing::AccessorValues;
using testing::LoadGlb;
using testing::ReadBytes;
using testing::ReadGlbChunks;
using testing::RunProgram;
using testing::ScratchDir;
using testing::Transformed;

testing::ProgramRun RunTool(const std::vector<std::string>& args) {
    return RunProgram(GRIDMESH_CLI_PATH, args);
}

// Heights that differ from sample to sample, so that every coarser level
// departs from them.
std::vector<float> RoughHeights(GridSize grid) {
    std::vector<float> heights;
    for (int32_t z = 0; z < grid.depth; ++z) {
        for (int32_t x = 0; x < grid.width; ++x) {
            const uint32_t hash = uint32_t(x * 73856093) ^ uint32_t(z * 19349663);
            heights.push_back(float(hash % 1000) / 37.0f + 0.25f * float(x) - 0.5f * float(z));
        }
    }
    return heights;
}

// Smooth hills with a little roughness: most of a coarser level's samples
// lie within a quarter of the sample spacing of a plane through their
// neighbours.
std::vector<float> GentleHeights(GridSize grid) {
    std::vector<float> heights;
    for (int32_t z = 0; z < grid.depth; ++z) {
        for (int32_t x = 0; x < grid.width; ++x) {
            heights.push_back(10.0f * std::sin(0.15f * float(x)) * std::cos(0.1f * float(z)) +
                              0.2f * float((x * 7 + z * 13) % 3));
        }
    }
    return heights;
}

// A tile's surface as it lies in the raster: positions with the node's
// translation added, and the triangles that are not skirts (a skirt's are
// upright, of no area seen from above).
struct Surface {
    std::vector<std::array<double, 3>> positions;
    std::vector<uint32_t> triangles;
    double recordedError = 0.0;
};

Surface ReadSurface(const std::string& path) {
    const tinygltf::Model model = LoadGlb(path);
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const std::vector<float> p = AccessorValues<float>(model, primitive.attributes.at("POSITION"));
    const std::vector<uint32_t> indices = AccessorValues<uint32_t>(model, primitive.indices);
    const std::vector<double>& t = model.nodes.at(0).translation;
    Surface surface;
    for (size_t i = 0; i + 3 <= p.size(); i += 3) {
        surface.positions.push_back({p[i] + t.at(0), p[i + 1] + t.at(1), p[i + 2] + t.at(2)});
    }
    for (size_t i = 0; i + 3 <= indices.size(); i += 3) {
        const auto& a = surface.positions[indices[i]];
        const auto& b = surface.positions[indices[i + 1]];
        const auto& c = surface.positions[indices[i + 2]];
        const double area = (b[0] - a[0]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[0] - a[0]);
        if (std::fabs(area) > 1e-9) {
            surface.triangles.insert(surface.triangles.end(),
                                     {indices[i], indices[i + 1], indices[i + 2]});
        }
    }
    const nlohmann::json document = ReadGlbChunks(ReadBytes(path)).document;
    surface.recordedError = document.at("asset").at("extras").at("level").at("geometric_error");
    return surface;
}

// The largest vertical distance from the surface to every raster sample
// under it, found by testing each sample against each triangle.
double SurfaceError(const Surface& s, const std::vector<float>& heights, GridSize raster,
                    std::array<double, 3> scale) {
    double worst = 0.0;
    for (size_t t = 0; t < s.triangles.size(); t += 3) {
        const auto& a = s.positions[s.triangles[t]];
        const auto& b = s.positions[s.triangles[t + 1]];
        const auto& c = s.positions[s.triangles[t + 2]];
        const double area = (b[0] - a[0]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[0] - a[0]);
        for (int32_t z = 0; z < raster.depth; ++z) {
            for (int32_t x = 0; x < raster.width; ++x) {
                const double px = x * scale[0], pz = z * scale[2];
                const double wb =
                    ((px - a[0]) * (c[2] - a[2]) - (pz - a[2]) * (c[0] - a[0])) / area;
                const double wc =
                    ((b[0] - a[0]) * (pz - a[2]) - (b[2] - a[2]) * (px - a[0])) / area;
                if (wb < -1e-7 || wc < -1e-7 || wb + wc > 1 + 1e-7) {
                    continue;
                }
                const double plane = a[1] + wb * (b[1] - a[1]) + wc * (c[1] - a[1]);
                const double height =
                    scale[1] * heights[size_t(z) * size_t(raster.width) + size_t(x)];
                worst = std::max(worst, std::fabs(height - plane));
            }
        }
    }
    return worst;
}

// Every tile's recorded error is the distance from its surface to the
// full-resolution raster; the finest level is exact without --max-error
// and within it with; neighbours on one level share their border vertices
// bit for bit; the root has content and refines by replacement.
TEST(LevelsRun, ErrorsAreMeasuredAndBordersOfALevelMeet) {
    const GridSize raster{41, 30};
    const std::vector<float> heights = RoughHeights(raster);
    const std::array<double, 3> scale{2.0, 1.0, 3.0};
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--max-error", "2"}}) {
        SCOPED_TRACE(extra.empty() ? "full resolution" : "--max-error 2");
        ScratchDir dir;
        testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(heights));
        std::vector<std::string> args = {
            dir.file("h.f32"), "--size", "41x30",         "--scale", "2,1,3", "--tile-size", "9",
            "--levels",        "-o",     dir.file("out"), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const testing::ProgramRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::ifstream in(dir.file("out/tileset.json"));
        const nlohmann::json tileset = nlohmann::json::parse(in);
        EXPECT_EQ(tileset["root"]["refine"], "REPLACE");
        EXPECT_EQ(tileset["root"]["content"]["uri"], "tiles/0/0_0.glb");
        // 5 x 4 tiles at the finest of 4 levels, then 3 x 2, 2 x 1 and 1.
        const std::map<int, std::pair<int, int>> tiles = {
            {0, {1, 1}}, {1, {2, 1}}, {2, {3, 2}}, {3, {5, 4}}};
        for (const auto& [level, count] : tiles) {
            std::map<std::pair<int, int>, Surface> surfaces;
            for (int row = 0; row < count.second; ++row) {
                for (int column = 0; column < count.first; ++column) {
                    const std::string path =
                        dir.file("out/tiles/" + std::to_string(level) + "/" +
                                 std::to_string(column) + "_" + std::to_string(row) + ".glb");
                    ASSERT_TRUE(fs::exists(path)) << path;
                    Surface surface = ReadSurface(path);
                    const double error = SurfaceError(surface, heights, raster, scale);
                    EXPECT_NEAR(surface.recordedError, error, 1e-3) << path;
                    if (level == 3) {
                        EXPECT_LE(error, extra.empty() ? 0.0 : 2.0 + 1e-4) << path;
                    } else {
                        EXPECT_GT(error, 1.0) << path;
                    }
                    surfaces.emplace(std::pair{column, row}, std::move(surface));
                }
            }
            // Surface vertices on the border of horizontal neighbours.
            const auto border = [&](const Surface& s, double x) {
                std::set<std::tuple<long, long, float>> on;
                for (const uint32_t v : s.triangles) {
                    const auto& p = s.positions[v];
                    if (std::fabs(p[0] - x) < 1e-3) {
                        on.insert({std::lround(p[0] / scale[0]), std::lround(p[2] / scale[2]),
                                   float(p[1])});
                    }
                }
                return on;
            };
            for (const auto& [at, left] : surfaces) {
                const auto right = surfaces.find({at.first + 1, at.second});
                if (right == surfaces.end()) {
                    continue;
                }
                double x = -1e300;  // the left tile's largest x
                for (const auto& p : left.positions) {
                    x = std::max(x, p[0]);
                }
                const auto shared = border(left, x);
                EXPECT_GE(shared.size(), 2u);
                EXPECT_EQ(shared, border(right->second, x))
                    << "level " << level << " tiles " << at.first << "," << at.second;
            }
        }
    }
}

// The vertices of a surface's triangles (not its skirts' bottoms).
size_t SurfaceVertices(const Surface& s) {
    return std::set<uint32_t>(s.triangles.begin(), s.triangles.end()).size();
}

// The corners of a surface's triangles, in order (its skirts left out).
std::vector<std::array<double, 3>> TriangleCorners(const Surface& s) {
    std::vector<std::array<double, 3>> corners;
    for (const uint32_t v : s.triangles) {
        corners.push_back(s.positions[v]);
    }
    return corners;
}

// Without --max-error the finest level is every sample of the raster (error
// 0) and every coarser level is simplified to stride × a quarter of the
// sample spacing (3 here): fewer vertices than its grid of 9 × 9 samples,
// its recorded error still the distance to the full-resolution raster. A
// --max-error under that quarter leaves the coarser levels' surfaces as they
// are (not their skirts, which reach below the finest level's looser
// budget); one above it simplifies them further.
TEST(LevelsRun, CoarserLevelsAreSimplifiedWithoutMaxError) {
    const GridSize raster{33, 33};
    const std::vector<float> heights = GentleHeights(raster);
    const std::array<double, 3> scale{2.0, 1.0, 3.0};
    ScratchDir dir;
    testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(heights));
    const auto run = [&](const std::string& out, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {
            dir.file("h.f32"), "--size", "33x33",       "--scale", "2,1,3", "--tile-size", "9",
            "--levels",        "-o",     dir.file(out), "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const testing::ProgramRun ran = RunTool(args);
        EXPECT_EQ(ran.exitCode, 0) << ran.output;
    };
    run("plain", {});
    run("under", {"--max-error", "0.5"});
    run("over", {"--max-error", "1"});
    // 4 x 4 tiles at the finest of 3 levels, then 2 x 2 and 1, each 9 x 9
    // samples of its level.
    size_t coarser = 0, coarserOver = 0;
    for (int level = 0; level < 3; ++level) {
        for (int row = 0; row < (1 << level); ++row) {
            for (int column = 0; column < (1 << level); ++column) {
                const std::string name = "/tiles/" + std::to_string(level) + "/" +
                                         std::to_string(column) + "_" + std::to_string(row) +
                                         ".glb";
                SCOPED_TRACE(name);
                const Surface plain = ReadSurface(dir.file("plain" + name));
                const double error = SurfaceError(plain, heights, raster, scale);
                EXPECT_NEAR(plain.recordedError, error, 1e-3);
                if (level == 2) {
                    EXPECT_EQ(SurfaceVertices(plain), 81u);
                    EXPECT_EQ(plain.recordedError, 0.0);
                    EXPECT_LT(error, 1e-4);
                    continue;
                }
                EXPECT_LT(SurfaceVertices(plain), 81u);
                EXPECT_GT(error, 0.1);
                const Surface under = ReadSurface(dir.file("under" + name));
                EXPECT_EQ(TriangleCorners(under), TriangleCorners(plain));
                coarser += SurfaceVertices(plain);
                coarserOver += SurfaceVertices(ReadSurface(dir.file("over" + name)));
            }
        }
    }
    EXPECT_LT(coarserOver, coarser);
}

// A node of the level tileset with the path to it, its region and the
// regions of its descendants with content, each beside its file.
void CollectRegions(const nlohmann::json& node, const std::array<double, 6>* parent,
                    std::map<std::string, std::array<double, 6>>& regions) {
    const auto region = node.at("boundingVolume").at("region").get<std::array<double, 6>>();
    if (parent) {
        const auto& p = *parent;
        EXPECT_TRUE(region[0] >= p[0] && region[1] >= p[1] && region[2] <= p[2] &&
                    region[3] <= p[3] && region[4] >= p[4] && region[5] <= p[5])
            << node.dump().substr(0, 200) << " reaches out of its parent's region";
    }
    if (node.contains("content")) {
        regions[node["content"]["uri"]] = region;
    }
    for (const nlohmann::json& child : node.value("children", nlohmann::json::array())) {
        CollectRegions(child, &region, regions);
    }
}

// A tilted plane in UTM 33N at 47° N, 37 x 29 samples of 30 m, in
// tiles of 8 (6 x 4 at the finest of 4 levels; the raster's last column
// and row are no multiple of the coarser strides away). Every vertex of
// every level sits where GDAL puts its sample (to a centimetre), a skirt's
// straight below it, along the ellipsoid's normal; normals are the
// plane's; regions hold their tiles' vertices and children's regions lie
// in their parents'.
TEST(LevelsRun, LevelsOnTheGlobeSitWhereGdalPutsTheirSamples) {
    constexpr int kWidth = 37, kDepth = 29;
    constexpr double kWest = 400000.0, kNorth = 5207000.0, kCell = 30.0;
    ScratchDir dir;
    std::vector<float> heights;
    for (int z = 0; z < kDepth; ++z) {
        for (int x = 0; x < kWidth; ++x) {
            heights.push_back(800.0f + 9.0f * float(x) - 6.0f * float(z));
        }
    }
    testing::RasterFixture dem{kWidth, kDepth, {heights}};
    dem.transform = {{kWest, kCell, 0.0, kNorth, 0.0, -kCell}};
    dem.crs = "EPSG:32633";
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", dem);
    const testing::ProgramRun run = RunTool({dir.file("dem.tif"), "--tile-size", "8", "--levels",
                                             "--max-error", "1", "-q", "-o", dir.file("out")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(dir.file("out/tileset.json"));
    const nlohmann::json tileset = nlohmann::json::parse(in);
    std::map<std::string, std::array<double, 6>> regions;
    CollectRegions(tileset.at("root"), nullptr, regions);
    EXPECT_EQ(regions.size(), 1u + 2u + 6u + 24u);
    // The plane's upward normal, geocentric.
    const std::vector<std::array<double, 3>> plane = Transformed(
        {{kWest, kNorth, 800.0}, {kWest + 300.0, kNorth, 890.0}, {kWest, kNorth + 300.0, 860.0}},
        "EPSG:32633", "EPSG:4978");
    const auto minus = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return std::array<double, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    };
    const auto east = minus(plane[1], plane[0]), north = minus(plane[2], plane[0]);
    std::array<double, 3> up = {east[1] * north[2] - east[2] * north[1],
                                east[2] * north[0] - east[0] * north[2],
                                east[0] * north[1] - east[1] * north[0]};
    const double length = std::hypot(up[0], up[1], up[2]);
    up = {up[0] / length, up[1] / length, up[2] / length};

    int64_t skirtVertices = 0;
    for (const auto& [uri, region] : regions) {
        SCOPED_TRACE(uri);
        const tinygltf::Model model = LoadGlb(dir.file("out/" + uri));
        const auto& primitive = model.meshes.at(0).primitives.at(0);
        const std::vector<double>& t = model.nodes.at(0).translation;
        ASSERT_EQ(t.size(), 3u);
        const auto positions = AccessorValues<float>(model, primitive.attributes.at("POSITION"));
        const auto normals = AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
        std::vector<std::array<double, 3>> vertices;
        for (size_t v = 0; v < positions.size() / 3; ++v) {
            // glTF (x, y, z) is geocentric (x, -z, y).
            vertices.push_back({positions[3 * v] + t[0], -(positions[3 * v + 2] + t[2]),
                                positions[3 * v + 1] + t[1]});
        }
        const auto inUtm = Transformed(vertices, "EPSG:4978", "EPSG:32633");
        const auto geodetic = Transformed(vertices, "EPSG:4978", "EPSG:4979");
        std::vector<std::array<double, 3>> expected;
        for (size_t v = 0; v < vertices.size(); ++v) {
            // The sample under the vertex, at its height, or below it on a skirt.
            const long x = std::lround((inUtm[v][0] - kWest) / kCell - 0.5);
            const long z = std::lround((kNorth - inUtm[v][1]) / kCell - 0.5);
            ASSERT_TRUE(x >= 0 && x < kWidth && z >= 0 && z < kDepth) << "vertex " << v;
            const double height = heights[size_t(z * kWidth + x)];
            const bool skirt = inUtm[v][2] < height - 0.01;
            skirtVertices += skirt ? 1 : 0;
            expected.push_back({kWest + (x + 0.5) * kCell, kNorth - (z + 0.5) * kCell,
                                skirt ? inUtm[v][2] : height});
            EXPECT_GT(inUtm[v][2], height - (skirt ? 200.0 : 0.01)) << "vertex " << v;
            // Inner samples: the raster's edges have one-sided normals, and
            // the root's last samples are nearer than its stride to the ones
            // before them, which the job's normals there do not know.
            if (x > 0 && z > 0 && x < 32 && z < 24) {
                const double along = normals[3 * v] * up[0] - normals[3 * v + 2] * up[1] +
                                     normals[3 * v + 1] * up[2];
                EXPECT_GT(along, std::cos(0.05 * std::numbers::pi / 180)) << "vertex " << v;
            }
            const double degree = std::numbers::pi / 180;
            EXPECT_TRUE(
                geodetic[v][0] * degree >= region[0] && geodetic[v][0] * degree <= region[2] &&
                geodetic[v][1] * degree >= region[1] && geodetic[v][1] * degree <= region[3] &&
                geodetic[v][2] >= region[4] && geodetic[v][2] <= region[5])
                << "vertex " << v << " outside its region";
        }
        expected = Transformed(expected, "EPSG:32633", "EPSG:4978");
        for (size_t v = 0; v < vertices.size(); ++v) {
            const auto d = minus(vertices[v], expected[v]);
            ASSERT_LT(std::hypot(d[0], d[1], d[2]), 0.01) << "vertex " << v;
        }
    }
    EXPECT_GT(skirtVertices, 0);
}

// Compressed, each tile holds the plain tile's triangles, its vertices
// rounded by no more than half a step, in the local frame and on the globe;
// its recorded error grows by at most that rounding.
TEST(LevelsRun, CompressedTilesKeepThePlainTilesWithinHalfAStep) {
    ScratchDir dir;
    const GridSize raster{37, 29};
    testing::RasterFixture dem{raster.width, raster.depth, {RoughHeights(raster)}};
    dem.transform = {{400000.0, 30.0, 0.0, 5207000.0, 0.0, -30.0}};
    dem.crs = "EPSG:32633";
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", dem);
    for (const char* frame : {"local", "globe"}) {
        SCOPED_TRACE(frame);
        const auto make = [&](const std::string& out, bool compress) {
            std::vector<std::string> args = {dir.file("dem.tif"),
                                             "--tile-size",
                                             "8",
                                             "--levels",
                                             "--max-error",
                                             "1",
                                             "--frame",
                                             frame,
                                             "-q",
                                             "-o",
                                             out};
            if (compress) {
                args.push_back("--compress");
            }
            const testing::ProgramRun run = RunTool(args);
            EXPECT_EQ(run.exitCode, 0) << run.output;
        };
        const std::string plain = dir.file(std::string(frame) + "-plain");
        const std::string packed = dir.file(std::string(frame) + "-packed");
        make(plain, false);
        make(packed, true);
        int tiles = 0;
        for (const auto& entry : fs::recursive_directory_iterator(plain + "/tiles")) {
            if (entry.path().extension() != ".glb") {
                continue;
            }
            ++tiles;
            const std::string name = fs::relative(entry.path(), plain).string();
            SCOPED_TRACE(name);
            const Surface a = ReadSurface(plain + "/" + name);
            const testing::CompressedMesh b = testing::ReadCompressedGlb(packed + "/" + name);
            const nlohmann::json document = ReadGlbChunks(ReadBytes(packed + "/" + name)).document;
            const auto step = document["nodes"][0]["scale"].get<std::array<double, 3>>();
            const double half = 0.5 * std::hypot(step[0], step[1], step[2]);
            const tinygltf::Model model = LoadGlb(plain + "/" + name);
            EXPECT_EQ(
                b.indices.size(),
                size_t(model.accessors.at(size_t(model.meshes[0].primitives[0].indices)).count));
            for (const auto& p : b.positions) {
                double nearest = 1e300;
                for (const auto& q : a.positions) {
                    nearest = std::min(nearest, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
                }
                ASSERT_LE(nearest, half * 1.001);
            }
            const double error =
                document.at("asset").at("extras").at("level").at("geometric_error");
            EXPECT_GE(error, a.recordedError);
            EXPECT_LE(error, a.recordedError + half * 1.001);
        }
        EXPECT_EQ(tiles, 33);
    }
}

// A piecewise-linear profile along a tile side: (position along it, height).
using Profile = std::vector<std::pair<double, double>>;

// The profile's height at p, NaN beyond its ends; positions within a
// float's rounding of each other are one.
double ProfileAt(const Profile& profile, double p) {
    constexpr double kSame = 1e-3;
    if (profile.empty() || p < profile.front().first - kSame || p > profile.back().first + kSame) {
        return NAN;
    }
    const auto after = std::ranges::lower_bound(profile, std::pair{p, -HUGE_VAL});
    if (after == profile.end()) {
        return profile.back().second;
    }
    if (after == profile.begin() || after->first - p < kSame) {
        return after->second;
    }
    const auto before = std::prev(after);
    return before->second +
           (after->second - before->second) * (p - before->first) / (after->first - before->first);
}

// The tile's surface along the line where coordinate `axis` (0: x, 2: z)
// is `line`, or its skirts' bottom there (vertices no surface triangle uses).
Profile SideProfile(const Surface& s, size_t axis, double line, bool skirtBottom) {
    std::set<uint32_t> onSurface(s.triangles.begin(), s.triangles.end());
    Profile profile;
    for (uint32_t v = 0; v < s.positions.size(); ++v) {
        const auto& p = s.positions[v];
        if (std::fabs(p[axis] - line) < 1e-3 && onSurface.contains(v) != skirtBottom) {
            profile.emplace_back(p[2 - axis], p[1]);
        }
    }
    std::ranges::sort(profile);
    return profile;
}

// A level tile read back, with the raster samples it covers.
struct PyramidTile {
    int level;
    std::array<int64_t, 2> first, last;  // x and z
    Surface surface;
};

// Every tile of a `levels`-level pyramid in tiles of `tileStep` + 1
// samples over `raster`, read from `folder`.
std::vector<PyramidTile> ReadPyramid(const std::string& folder, GridSize raster, int64_t tileStep,
                                     int levels) {
    std::vector<PyramidTile> tiles;
    for (int level = 0; level < levels; ++level) {
        const int64_t span = tileStep << (levels - 1 - level);
        for (int64_t z = 0, row = 0; z < raster.depth - 1; z += span, ++row) {
            for (int64_t x = 0, column = 0; x < raster.width - 1; x += span, ++column) {
                const std::string path = folder + "/tiles/" + std::to_string(level) + "/" +
                                         std::to_string(column) + "_" + std::to_string(row) +
                                         ".glb";
                tiles.push_back({level,
                                 {x, z},
                                 {std::min(x + span, int64_t{raster.width} - 1),
                                  std::min(z + span, int64_t{raster.depth} - 1)},
                                 ReadSurface(path)});
            }
        }
    }
    return tiles;
}

// `bottom` lies below `surface` at every bend of either over [from, to]
// (between bends the gap changes linearly), the ends included.
void ExpectBelow(const Profile& bottom, const Profile& surface, double from, double to) {
    ASSERT_GE(bottom.size(), 2u);
    std::vector<double> breaks = {from, to};
    for (const Profile* profile : {&bottom, &surface}) {
        for (const auto& [p, height] : *profile) {
            if (p > from && p < to) {
                breaks.push_back(p);
            }
        }
    }
    for (const double p : breaks) {
        EXPECT_LT(ProfileAt(bottom, p), ProfileAt(surface, p)) << "at " << p;
    }
}

// Wherever two tiles of different levels meet along a side line (a viewer
// refining by replacement can show any two side by side), each one's skirt
// bottom lies below the other's surface all along the stretch they share,
// so that no camera sees between them from either side: the finer tile's
// wall reaching below a coarser neighbour (one, two or three levels
// coarser), and the coarser tile's below a finer one whose edge stands
// lower than its own. Flat ground included, where no level departs from
// the raster. 9 x 5 tiles at the finest of 5 levels, the last column and
// row cut short.
TEST(LevelsRun, SkirtsReachBelowNeighboursOfOtherLevels) {
    const GridSize raster{70, 37};
    const std::array<double, 2> scale{2.0, 3.0};  // x, z
    const std::vector<float> rough = RoughHeights(raster);
    struct Case {
        std::string name;
        std::vector<float> heights;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"rough", rough, {}},
        {"rough, --max-error 2", rough, {"--max-error", "2"}},
        {"gentle", GentleHeights(raster), {}},
        {"gentle, --max-error 1", GentleHeights(raster), {"--max-error", "1"}},
        {"flat", std::vector<float>(rough.size(), 5.0f), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(c.heights));
        std::vector<std::string> args = {
            dir.file("h.f32"), "--size", "70x37",         "--scale", "2,1,3", "--tile-size", "9",
            "--levels",        "-o",     dir.file("out"), "-q"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const testing::ProgramRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const std::vector<PyramidTile> tiles = ReadPyramid(dir.file("out"), raster, 8, 5);
        std::set<int> gaps;
        for (const PyramidTile& a : tiles) {
            for (const PyramidTile& b : tiles) {
                for (const size_t axis : {size_t{0}, size_t{1}}) {
                    // a before b along the axis, their stretches across it overlapping.
                    const size_t across = 1 - axis;
                    const int64_t from = std::max(a.first[across], b.first[across]);
                    const int64_t to = std::min(a.last[across], b.last[across]);
                    if (a.level == b.level || a.last[axis] != b.first[axis] || to <= from) {
                        continue;
                    }
                    gaps.insert(std::abs(a.level - b.level));
                    const double line = double(a.last[axis]) * scale[axis];
                    const size_t coordinate = axis == 0 ? 0 : 2;
                    for (const auto& [wall, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                        SCOPED_TRACE("skirt of level " + std::to_string(wall->level) + " at " +
                                     std::to_string(wall->first[0]) + "," +
                                     std::to_string(wall->first[1]) + " under level " +
                                     std::to_string(other->level) + " at " +
                                     std::to_string(other->first[0]) + "," +
                                     std::to_string(other->first[1]) +
                                     (axis == 0 ? ", x " : ", z ") + std::to_string(a.last[axis]));
                        ExpectBelow(SideProfile(wall->surface, coordinate, line, true),
                                    SideProfile(other->surface, coordinate, line, false),
                                    double(from) * scale[across], double(to) * scale[across]);
                    }
                }
            }
        }
        EXPECT_EQ(gaps, (std::set<int>{1, 2, 3}));
    }
}

// Every file under `folder`, by its path relative to it, with its bytes.
std::map<std::string, std::string> FolderFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] = ReadBytes(entry.path().string());
        }
    }
    return files;
}

// A pyramid made a row of tiles at a time by separate runs, finest level
// first, then joined by `gridmesh tileset`, is the one a single run makes,
// byte for byte: tiles, all-holes markers and tileset files, in the local
// frame and on the globe, plain and compressed (the tileset takes each
// tile's bounds and region as its run computed them, not the rounded ones
// a compressed file's accessors give). --resume keeps every tile done, and
// a folder with a tile missing, of another run or cut short gets no tileset.
TEST(LevelsRun, TilesMadeAloneJoinIntoTheSingleRunsPyramid) {
    const GridSize raster{41, 30};
    std::vector<float> heights = RoughHeights(raster);
    for (int32_t z = 25; z < raster.depth; ++z) {
        for (int32_t x = 33; x < raster.width; ++x) {
            heights[size_t(z * raster.width + x)] = NAN;  // every cell of tile 3/4_3
        }
    }
    ScratchDir dir;
    testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(heights));
    testing::RasterFixture dem{raster.width, raster.depth, {heights}};
    dem.transform = {{400000.0, 30.0, 0.0, 5207000.0, 0.0, -30.0}};
    dem.crs = "EPSG:32633";
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", dem);
    struct Case {
        std::string name;
        std::vector<std::string> input;
    };
    const std::vector<std::string> raw = {dir.file("h.f32"), "--size", "41x30", "--scale", "2,1,3"};
    const std::vector<Case> cases = {
        {"local", raw},
        {"local-compressed",
         {dir.file("h.f32"), "--size", "41x30", "--scale", "2,1,3", "--compress"}},
        {"globe", {dir.file("dem.tif"), "--frame", "globe"}},
        {"globe-compressed", {dir.file("dem.tif"), "--frame", "globe", "--compress"}},
    };
    const auto run = [&](const Case& c, const std::string& out, std::vector<std::string> extra,
                         const std::string& maxError = "2") {
        std::vector<std::string> args = c.input;
        for (const std::string& arg :
             {std::string("--levels"), std::string("--tile-size"), std::string("9"),
              std::string("--max-error"), maxError, std::string("-o"), dir.file(out)}) {
            args.push_back(arg);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(args);
    };
    const std::vector<std::pair<int, int>> counts = {{1, 1}, {2, 1}, {3, 2}, {5, 4}};
    std::map<std::string, std::string> whole;  // the first case's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string single = c.name + "/whole", parts = c.name + "/parts";
        ASSERT_EQ(run(c, single, {"-q"}).exitCode, 0);
        const std::map<std::string, std::string> files = FolderFiles(dir.file(single));
        ASSERT_TRUE(files.contains("tiles/3/4_3.empty"));
        ASSERT_TRUE(files.contains("tileset.json"));
        for (int level = 3; level >= 0; --level) {
            for (int row = 0; row < counts[size_t(level)].second; ++row) {
                const std::string tiles = "0-" + std::to_string(counts[size_t(level)].first - 1) +
                                          "," + std::to_string(row) + "-" + std::to_string(row);
                const testing::ProgramRun part =
                    run(c, parts, {"-q", "--level", std::to_string(level), "--tiles", tiles});
                ASSERT_EQ(part.exitCode, 0) << part.output;
            }
        }
        EXPECT_FALSE(fs::exists(dir.file(parts + "/tileset.json")));
        const testing::ProgramRun join = RunTool({"tileset", dir.file(parts)});
        ASSERT_EQ(join.exitCode, 0) << join.output;
        EXPECT_EQ(FolderFiles(dir.file(parts)), files);

        const testing::ProgramRun resumed = run(c, parts, {"--resume"});
        ASSERT_EQ(resumed.exitCode, 0) << resumed.output;
        EXPECT_NE(resumed.output.find("(0 written, 0 all holes, 29 kept)"), std::string::npos)
            << resumed.output;
        EXPECT_EQ(FolderFiles(dir.file(parts)), files);
        if (whole.empty()) {
            whole = files;
        }
    }

    // Another run's tile is refused when kept (one simplified otherwise, or
    // compressed otherwise), and so is a folder holding one.
    const Case& local = cases.front();
    ASSERT_EQ(run(local, "other", {"-q"}, "3").exitCode, 0);
    struct Other {
        std::vector<std::string> extra;
        std::string maxError, difference;
    };
    for (const Other& other :
         {Other{{"-q", "--resume"}, "3", "max_error 2.0, not 3.0"},
          Other{{"-q", "--resume", "--compress"}, "2", "levels.compress false, not true"}}) {
        const testing::ProgramRun mixed = run(local, "local/parts", other.extra, other.maxError);
        EXPECT_EQ(mixed.exitCode, 1);
        EXPECT_NE(mixed.output.find("is from another run (" + other.difference + ")"),
                  std::string::npos)
            << mixed.output;
    }
    struct Fault {
        std::string name;
        std::function<void()> make;
        std::string message;
    };
    const std::string tile = dir.file("local/parts/tiles/2/1_0.glb");
    const std::vector<Fault> faults = {
        {"missing", [&] { fs::remove(tile); },
         "parts/tiles/2/1_0.glb is missing: mesh it with --levels --level 2 --tiles 1-1,0-0"},
        {"of another run", [&] { fs::copy_file(dir.file("other/tiles/2/1_0.glb"), tile); },
         "parts/tiles/2/1_0.glb is from another run (max_error 3.0, not 2.0)"},
        {"cut short",
         [&] {
             const std::string& bytes = whole.at("tiles/2/1_0.glb");
             testing::WriteBytes(tile, bytes.substr(0, bytes.size() - 10));
         },
         "parts/tiles/2/1_0.glb is not as long as its header says"},
        {"misnamed", [&] { testing::WriteBytes(tile, whole.at("tiles/2/0_0.glb")); },
         "parts/tiles/2/1_0.glb records itself as tiles/2/0_0.glb"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        fs::remove(tile);
        fault.make();
        const testing::ProgramRun refused = RunTool({"tileset", dir.file("local/parts")});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.output.find(fault.message), std::string::npos) << refused.output;
    }
}

// A run keeps one tile's arrays for the next tile of its size, on its level
// and the next: each tile it writes is the one a run making that tile alone
// writes, after a tile with holes too (whose cells must all be on again).
TEST(LevelsRun, EachTileIsTheOneMadeAlone) {
    const GridSize raster{41, 30};
    std::vector<float> heights = RoughHeights(raster);
    for (int32_t z = 11; z < 15; ++z) {
        for (int32_t x = 11; x < 15; ++x) {
            heights[size_t(z * raster.width + x)] = NAN;  // part of tile 3/1_1
        }
    }
    ScratchDir dir;
    testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(heights));
    for (const std::string maxError : {"", "2"}) {
        SCOPED_TRACE("--max-error " + maxError);
        const auto run = [&](const std::string& out, std::vector<std::string> extra) {
            std::vector<std::string> args = {
                dir.file("h.f32"), "--size", "41x30", "--scale", "2,1,3",      "--levels",
                "--tile-size",     "9",      "-q",    "-o",      dir.file(out)};
            if (!maxError.empty()) {
                extra.insert(extra.end(), {"--max-error", maxError});
            }
            args.insert(args.end(), extra.begin(), extra.end());
            return RunTool(args);
        };
        const std::string whole = "whole" + maxError;
        ASSERT_EQ(run(whole, {}).exitCode, 0);
        int tiles = 0;
        for (const auto& [path, bytes] : FolderFiles(dir.file(whole))) {
            int level = 0, column = 0, row = 0;
            if (std::sscanf(path.c_str(), "tiles/%d/%d_%d.glb", &level, &column, &row) != 3) {
                continue;
            }
            SCOPED_TRACE(path);
            const std::string alone = whole + "-" + std::to_string(tiles++);
            const std::string at = std::to_string(column) + "-" + std::to_string(column) + "," +
                                   std::to_string(row) + "-" + std::to_string(row);
            const testing::ProgramRun part =
                run(alone, {"--level", std::to_string(level), "--tiles", at});
            ASSERT_EQ(part.exitCode, 0) << part.output;
            EXPECT_EQ(ReadBytes(dir.file(alone + "/" + path)), bytes);
        }
        EXPECT_EQ(tiles, 29);
    }
}

// The tileset and its tiles through an independent 3D Tiles loader (every
// tile found, boxes around positions skirts included, errors falling from
// the root) and the glTF validator.
TEST(LevelsRun, TilesetAndTilesPassIndependentReaders) {
    const std::string node = testing::NodeProgram();
    const std::string modules =
        testing::NodeModulesWith({"@loaders.gl/3d-tiles", "gltf-validator"});
    if (node.empty() || modules.empty()) {
        GTEST_SKIP() << "node or its readers not installed (./scripts/test installs them)";
    }
    ScratchDir dir;
    const GridSize raster{70, 45};
    testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(RoughHeights(raster)));
    // A globe's tiles too, compressed: their positions through the node's scale.
    testing::RasterFixture dem{raster.width, raster.depth, {RoughHeights(raster)}};
    dem.transform = {{400000.0, 30.0, 0.0, 5207000.0, 0.0, -30.0}};
    dem.crs = "EPSG:32633";
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", dem);
    // Flat ground in cells of 300 m: regions no higher than the heights
    // but for the rounding, of some centimetres over tiles 5 km across.
    dem.bands = {std::vector<float>(size_t(raster.samples()), 500.0f)};
    dem.transform = {{400000.0, 300.0, 0.0, 5207000.0, 0.0, -300.0}};
    testing::WriteRaster(dir.file("flat.tif"), "GTiff", dem);
    const std::vector<std::vector<std::string>> runs = {
        {dir.file("h.f32"), "--size", "70x45", "--scale", "2,1,3"},
        {dir.file("h.f32"), "--size", "70x45", "--scale", "2,1,3", "--compress"},
        {dir.file("dem.tif"), "--compress"},
        {dir.file("flat.tif"), "--compress"},
    };
    for (size_t k = 0; k < runs.size(); ++k) {
        const std::string out = dir.file("out" + std::to_string(k));
        std::vector<std::string> args = runs[k];
        args.insert(args.end(),
                    {"--tile-size", "17", "--levels", "--max-error", "1", "-o", out, "-q"});
        SCOPED_TRACE(::testing::PrintToString(args));
        const testing::ProgramRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const testing::ProgramRun read = RunProgram(node, {GRIDMESH_TILESET_SCRIPT, out, modules});
        EXPECT_EQ(read.exitCode, 0) << read.output;
        for (const auto& entry : fs::recursive_directory_iterator(out + "/tiles")) {
            if (entry.path().extension() == ".glb") {
                const testing::ProgramRun valid =
                    RunProgram(node, {GRIDMESH_VALIDATOR_SCRIPT, entry.path().string(), modules});
                EXPECT_EQ(valid.exitCode, 0) << entry.path() << ": " << valid.output;
            }
        }
    }
}

TEST(LevelsRun, CommandLinesLevelsCannotServeAreRefused) {
    ScratchDir dir;
    testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(RoughHeights({20, 20})));
    const std::vector<std::string> raw = {dir.file("h.f32"), "--size", "20x20"};
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--levels"}, 2, "--tile-size"},
        {{"--tile-size", "9", "--levels", "--tiles", "0-0,0-0"}, 2, "needs --level N"},
        {{"--tile-size", "9", "--level", "1"}, 2, "--level applies to --levels runs"},
        {{"--tile-size", "9", "--levels", "--level", "3"}, 2, "has 3 levels (0-2)"},
        {{"--tile-size", "9", "--levels", "--level", "2", "--tiles", "0-2,1-3"},
         2,
         "reaches past level 2's 3 x 3 tiles"},
        {{"--tile-size", "9", "--levels", "--normal-map", "n.png"},
         2,
         "not available with --levels"},
        {{"--tile-size", "9", "--compress"}, 2, "not available with --tile-size"},
        {{"--tile-size", "9", "--levels", "--frame", "globe"},
         1,
         "needs a raster with a coordinate system"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = raw;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", dir.file("out")});
        const testing::ProgramRun run = RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    // A PNG is read as a stream, its rows once and in order.
    testing::WriteBytes(dir.file("h.pgm"), "P5\n20 20\n255\n" + std::string(400, '\x40'));
    const testing::ProgramRun stream =
        RunTool({dir.file("h.pgm"), "--tile-size", "9", "--levels", "-o", dir.file("out2"), "-q"});
    EXPECT_EQ(stream.exitCode, 1) << stream.output;
    EXPECT_NE(stream.output.find("read as a stream"), std::string::npos) << stream.output;
}

}  // namespace
}  // namespace gridmesh::tool
