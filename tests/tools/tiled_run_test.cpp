// Tiled runs of the gridmesh executable: tiles against the single run of the
// same raster (heights and normals bit for bit, x and z within float32
// rounding, the same triangles), the tileset, --resume after an interrupted
// run, subsets meshed by separate processes, and the errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ogr_spatialref.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <thread>

#include "host/gridmesh_host.h"
#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/mesh_file_readback.h"
#include "tests/tools/node_readers.h"
#include "tests/tools/program_run.h"
#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using testing::RawBytes;
using testing::ScratchDir;
using testing::WriteBytes;

using ToolRun = testing::ProgramRun;
using testing::RunProgram;
using testing::StartProgram;
using testing::Transformed;
using testing::WaitFor;

pid_t StartTool(const std::vector<std::string>& args, const std::string& log) {
    return StartProgram(GRIDMESH_CLI_PATH, args, log);
}

ToolRun RunTool(const std::vector<std::string>& args) {
    return RunProgram(GRIDMESH_CLI_PATH, args);
}

std::set<std::string> TileNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder + "/tiles")) {
        names.insert(entry.path().filename());
    }
    return names;
}

// Heights with slopes that differ from sample to sample, so that a normal
// computed from the wrong neighbours shows.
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

// ---- a mesh file in the raster's frame ---------------------------------------

struct Sample {
    std::array<double, 3> position;  // in the shared frame
    float y;                         // as stored
    std::array<float, 3> normal;
    std::array<float, 2> uv;
};

// Every vertex of a GLB keyed by the raster sample (column, row) it stands
// for, found from its position; and its triangles as triples of samples.
struct PlacedMesh {
    std::map<std::pair<int32_t, int32_t>, Sample> samples;
    std::multiset<std::array<std::pair<int32_t, int32_t>, 3>> triangles;
};

PlacedMesh Place(const std::string& path, host::Float3 scale) {
    const tinygltf::Model model = testing::LoadGlb(path);
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    std::vector<double> offset = model.nodes.at(0).translation;
    if (offset.empty()) {
        offset = {0.0, 0.0, 0.0};
    }
    const auto positions =
        testing::AccessorValues<float>(model, primitive.attributes.at("POSITION"));
    const auto normals = testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
    const auto uvs = testing::AccessorValues<float>(model, primitive.attributes.at("TEXCOORD_0"));
    PlacedMesh mesh;
    std::vector<std::pair<int32_t, int32_t>> keys;
    for (size_t v = 0; v < positions.size() / 3; ++v) {
        const std::array<double, 3> p{positions[3 * v] + offset[0],
                                      positions[3 * v + 1] + offset[1],
                                      positions[3 * v + 2] + offset[2]};
        const std::pair<int32_t, int32_t> key{int32_t(std::lround(p[0] / scale.x)),
                                              int32_t(std::lround(p[2] / scale.z))};
        keys.push_back(key);
        mesh.samples[key] = {p,
                             positions[3 * v + 1],
                             {normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]},
                             {uvs[2 * v], uvs[2 * v + 1]}};
    }
    const auto indices = testing::AccessorValues<uint32_t>(model, primitive.indices);
    for (size_t i = 0; i + 3 <= indices.size(); i += 3) {
        mesh.triangles.insert(
            {keys.at(indices[i]), keys.at(indices[i + 1]), keys.at(indices[i + 2])});
    }
    return mesh;
}

// ---- seams -------------------------------------------------------------------

struct SeamCase {
    GridSize raster;
    int32_t tileSize;
    std::vector<std::string> extra;  // more arguments
    bool nodata = false;             // holes from nodata heights
};

// Meshes `input` once whole and once in tiles, and checks every tile
// against the whole: heights, normals and triangles bit for bit, x and z
// to float32 rounding. The job computes x as fl(scale.x * column) with the
// tile's own column; the tile's offset, scale.x times its first column, is
// exact in double. Each of the two products is within half an ulp, 2^-24
// relative, of the exact value, so the two x differ by at most
// 2^-23 * scale.x * (raster width - 1); the same for z.
void ExpectTilesMatchSingleRun(const std::vector<std::string>& input, const SeamCase& c,
                               host::Float3 scale) {
    ScratchDir dir;
    const std::string scaleText =
        std::to_string(scale.x) + "," + std::to_string(scale.y) + "," + std::to_string(scale.z);
    std::vector<std::string> common = input;
    common.insert(common.end(), {"--scale", scaleText, "-q"});
    common.insert(common.end(), c.extra.begin(), c.extra.end());
    auto single = common, tiled = common;
    single.insert(single.end(), {"-o", dir.file("whole.glb")});
    tiled.insert(tiled.end(), {"-o", dir.file("tiled"), "--tile-size", std::to_string(c.tileSize)});
    ASSERT_EQ(RunTool(single).exitCode, 0);
    const ToolRun run = RunTool(tiled);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const PlacedMesh whole = Place(dir.file("whole.glb"), scale);

    const int32_t step = c.tileSize - 1;
    const int32_t columns = (c.raster.width - 2) / step + 1, rows = (c.raster.depth - 2) / step + 1;
    const double toleranceX = std::ldexp(double(scale.x) * (c.raster.width - 1), -23);
    const double toleranceZ = std::ldexp(double(scale.z) * (c.raster.depth - 1), -23);
    std::map<std::pair<int32_t, int32_t>, int> holders;
    std::multiset<std::array<std::pair<int32_t, int32_t>, 3>> triangles;
    for (int32_t row = 0; row < rows; ++row) {
        for (int32_t column = 0; column < columns; ++column) {
            SCOPED_TRACE("tile " + std::to_string(column) + "_" + std::to_string(row));
            const std::string path = dir.file("tiled/tiles/" + std::to_string(column) + "_" +
                                              std::to_string(row) + ".glb");
            if (!fs::exists(path)) {
                continue;  // all holes
            }
            const PlacedMesh tile = Place(path, scale);
            const int32_t x0 = column * step, z0 = row * step;
            const int32_t width = std::min(c.tileSize, c.raster.width - x0);
            const int32_t depth = std::min(c.tileSize, c.raster.depth - z0);
            for (const auto& [key, s] : tile.samples) {
                const auto [x, z] = key;
                ASSERT_TRUE(x >= x0 && x < x0 + width && z >= z0 && z < z0 + depth)
                    << x << ", " << z;
                ++holders[key];
                const Sample& expected = whole.samples.at(key);
                EXPECT_EQ(s.y, expected.y) << x << ", " << z;
                EXPECT_EQ(s.normal, expected.normal) << x << ", " << z;
                EXPECT_NEAR(s.position[0], expected.position[0], toleranceX);
                EXPECT_NEAR(s.position[2], expected.position[2], toleranceZ);
                const std::array<float, 2> uv{float(x - x0) / float(width - 1),
                                              float(z - z0) / float(depth - 1)};
                EXPECT_EQ(s.uv, uv) << "texture coordinates span the tile";
            }
            triangles.insert(tile.triangles.begin(), tile.triangles.end());
        }
    }
    EXPECT_EQ(triangles, whole.triangles);
    // Every used sample is in a tile; one on a border between tiles in each.
    ASSERT_EQ(holders.size(), whole.samples.size());
    for (const auto& [key, count] : holders) {
        const auto [x, z] = key;
        const int across = (x % step == 0 && x > 0 && x < c.raster.width - 1) ? 2 : 1;
        const int down = (z % step == 0 && z > 0 && z < c.raster.depth - 1) ? 2 : 1;
        EXPECT_LE(count, across * down) << x << ", " << z;
        if (c.extra.empty() && !c.nodata) {
            EXPECT_EQ(count, across * down) << x << ", " << z;
        }
    }
}

TEST(TiledRun, TilesHoldTheSingleRunsSamplesAcrossEverySeam) {
    const std::vector<SeamCase> cases = {
        {{13, 13}, 5, {}},                      // tiles divide the raster
        {{14, 11}, 5, {}},                      // they don't: narrower last column and row
        {{15, 9}, 5, {}},                       // last column two samples wide
        {{12, 12}, 12, {}},                     // one tile
        {{9, 17}, 3, {}},                       // tiles of one cell
        {{14, 11}, 5, {"--holes-below", "2"}},  // holes cut across borders
    };
    const host::Float3 scale{0.7f, 1.3f, 2.9f};
    for (const SeamCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.raster.width) + "x" + std::to_string(c.raster.depth) +
                     " in tiles of " + std::to_string(c.tileSize));
        ScratchDir dir;
        WriteBytes(dir.file("h.f32"), RawBytes(RoughHeights(c.raster)));
        ExpectTilesMatchSingleRun(
            {dir.file("h.f32"), "--size",
             std::to_string(c.raster.width) + "x" + std::to_string(c.raster.depth)},
            c, scale);
    }
}

// The largest vertical distance from a sample of `heights` (times
// scale.y) to the triangle of `mesh` over it, each sample tested against
// every triangle whose box holds it.
double LargestVerticalError(const PlacedMesh& mesh, const std::vector<float>& heights,
                            int32_t width, float scaleY) {
    double worst = 0.0;
    for (const auto& corners : mesh.triangles) {
        std::array<double, 3> x, z, y;
        for (size_t k = 0; k < 3; ++k) {
            x[k] = corners[k].first;
            z[k] = corners[k].second;
            y[k] = mesh.samples.at(corners[k]).y;
        }
        const double area = (x[1] - x[0]) * (z[2] - z[0]) - (z[1] - z[0]) * (x[2] - x[0]);
        for (auto sz = int32_t(*std::ranges::min_element(z)); sz <= *std::ranges::max_element(z);
             ++sz) {
            for (auto sx = int32_t(*std::ranges::min_element(x));
                 sx <= *std::ranges::max_element(x); ++sx) {
                const double b = ((sx - x[0]) * (z[2] - z[0]) - (sz - z[0]) * (x[2] - x[0])) / area;
                const double c = ((x[1] - x[0]) * (sz - z[0]) - (z[1] - z[0]) * (sx - x[0])) / area;
                if (b < -1e-12 || c < -1e-12 || b + c > 1 + 1e-12) {
                    continue;
                }
                const double plane = y[0] + b * (y[1] - y[0]) + c * (y[2] - y[0]);
                const double height = double(scaleY * heights[size_t(sz * width + sx)]);
                worst = std::max(worst, std::abs(height - plane));
            }
        }
    }
    return worst;
}

// With --max-error every tile is simplified to it on its own: the side rule
// keeps the same samples on a side whichever tile meshes it, so neighbours
// share their border vertices bit for bit; every kept vertex is the plain
// run's sample; each tile holds the bound, and the tileset gives each tile
// its measured error as its geometricError.
TEST(TiledRun, SimplifiedTilesShareTheirBordersAndHoldTheBound) {
    const GridSize raster{41, 33};
    const int32_t tileSize = 12, step = tileSize - 1, columns = 4, rows = 3;
    const double limit = 2.0;
    const host::Float3 scale{0.7f, 1.3f, 2.9f};
    ScratchDir dir;
    // A saddle with a little roughness: smooth enough to drop most samples.
    std::vector<float> heights = RoughHeights(raster);
    for (int32_t z = 0; z < raster.depth; ++z) {
        for (int32_t x = 0; x < raster.width; ++x) {
            float& h = heights[size_t(z * raster.width + x)];
            h = 0.05f * float((x - 20) * (x - 20)) - 0.04f * float((z - 16) * (z - 16)) + h / 60.0f;
        }
    }
    WriteBytes(dir.file("h.f32"), RawBytes(heights));
    const std::vector<std::string> common = {dir.file("h.f32"), "--size",      "41x33",
                                             "--scale",         "0.7,1.3,2.9", "-q"};
    auto plain = common, simplified = common;
    plain.insert(plain.end(), {"-o", dir.file("whole.glb")});
    simplified.insert(simplified.end(),
                      {"-o", dir.file("tiled"), "--tile-size", "12", "--max-error", "2"});
    ASSERT_EQ(RunTool(plain).exitCode, 0);
    const ToolRun run = RunTool(simplified);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const PlacedMesh whole = Place(dir.file("whole.glb"), scale);
    const nlohmann::json tileset =
        nlohmann::json::parse(testing::ReadBytes(dir.file("tiled/tileset.json")));
    std::map<std::string, double> geometricErrors;
    for (const nlohmann::json& child : tileset.at("root").at("children")) {
        geometricErrors[child.at("content").at("uri").get<std::string>()] =
            child.at("geometricError").get<double>();
    }

    // Each tile's vertices on its four sides: x0, x1, z0, z1.
    using Side = std::map<std::pair<int32_t, int32_t>, std::pair<float, std::array<float, 3>>>;
    std::map<std::pair<int32_t, int32_t>, std::array<Side, 4>> sides;
    size_t kept = 0;
    for (int32_t row = 0; row < rows; ++row) {
        for (int32_t column = 0; column < columns; ++column) {
            const std::string name = std::to_string(column) + "_" + std::to_string(row) + ".glb";
            SCOPED_TRACE(name);
            const PlacedMesh tile = Place(dir.file("tiled/tiles/" + name), scale);
            const int32_t x0 = column * step, z0 = row * step;
            const int32_t x1 = std::min(x0 + step, raster.width - 1);
            const int32_t z1 = std::min(z0 + step, raster.depth - 1);
            std::array<Side, 4>& own = sides[{column, row}];
            for (const auto& [key, s] : tile.samples) {
                EXPECT_EQ(s.y, whole.samples.at(key).y);
                EXPECT_EQ(s.normal, whole.samples.at(key).normal);
                const auto [x, z] = key;
                const int32_t lines[4] = {x - x0, x - x1, z - z0, z - z1};
                for (size_t k = 0; k < 4; ++k) {
                    if (lines[k] == 0) {
                        own[k][key] = {s.y, s.normal};
                    }
                }
            }
            kept += tile.samples.size();
            const double error = LargestVerticalError(tile, heights, raster.width, scale.y);
            EXPECT_LE(error, limit);
            EXPECT_GT(error, 0.0);
            EXPECT_NEAR(geometricErrors.at("tiles/" + name), error, 1e-9);
        }
    }
    EXPECT_LT(kept, whole.samples.size() / 2) << "the tiles are simplified";
    for (const auto& [tile, own] : sides) {
        const auto [column, row] = tile;
        SCOPED_TRACE("tile " + std::to_string(column) + "_" + std::to_string(row));
        if (column > 0) {
            const std::array<Side, 4>& left = sides.at({column - 1, row});
            EXPECT_EQ(left[1], own[0]);
        }
        if (row > 0) {
            const std::array<Side, 4>& above = sides.at({column, row - 1});
            EXPECT_EQ(above[3], own[2]);
        }
    }
}

// RoughHeights with the samples `isVoid` picks set to NaN.
template <typename Void>
std::vector<float> RoughHeightsWithVoid(GridSize grid, Void isVoid) {
    std::vector<float> heights = RoughHeights(grid);
    for (int32_t z = 0; z < grid.depth; ++z) {
        for (int32_t x = 0; x < grid.width; ++x) {
            if (isVoid(x, z)) {
                heights[size_t(z * grid.width + x)] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
    return heights;
}

// Nodata is filled from the samples within the fill's reach, which a tile
// reads around its window and apron: the valid samples beside a hole get
// the single run's normals wherever the hole lies. In tiles of 5 the
// borders are columns 4, 8, 12 and rows 4, 8.
TEST(TiledRun, TilesBesideNodataMatchTheSingleRun) {
    struct VoidCase {
        const char* name;
        bool (*isVoid)(int32_t x, int32_t z);
    };
    const VoidCase cases[] = {
        {"a hole along a tile border",
         [](int32_t x, int32_t z) { return x == 4 && z > 1 && z < 7; }},
        {"a hole across a tile corner",
         [](int32_t x, int32_t z) { return x >= 3 && x <= 5 && z >= 3 && z <= 5; }},
        {"holes touching the raster's edges",
         [](int32_t x, int32_t z) { return (x <= 2 && z >= 6) || (x == 13 && z == 0); }},
        {"a void wider than the fill's reach",
         [](int32_t x, int32_t z) { return x >= 6 && z <= 6 && x + z < 17; }},
        {"a tile all nodata, apron and reach included",
         [](int32_t x, int32_t z) { return x <= 6 && z <= 6; }},
    };
    const GridSize raster{14, 11};
    for (const VoidCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteBytes(dir.file("h.f32"), RawBytes(RoughHeightsWithVoid(raster, c.isVoid)));
        ExpectTilesMatchSingleRun({dir.file("h.f32"), "--size", "14x11"}, {raster, 5, {}, true},
                                  {0.7f, 1.3f, 2.9f});
    }
}

// A tile whose window and apron hold no valid height is all holes: no file,
// counted as such, and --resume goes on past it.
TEST(TiledRun, AllNodataTilesGetNoFileAndResumeGoesOnPastThem) {
    ScratchDir dir;
    const GridSize raster{14, 11};
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeightsWithVoid(raster, [](int32_t x, int32_t z) {
                   return x <= 5 && z <= 5;  // tile 0_0 and its apron
               })));
    const std::vector<std::string> args = {
        dir.file("h.f32"), "--size", "14x11", "--tile-size", "5", "-o", dir.file("out")};
    const ToolRun run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("(11 written, 0 already done, 1 all holes)"), std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(dir.file("out/tiles/0_0.glb")));
    const std::string tileset = testing::ReadBytes(dir.file("out/tileset.json"));
    EXPECT_EQ(tileset.find("0_0.glb"), std::string::npos);

    fs::remove(dir.file("out/tiles/3_2.glb"));
    auto resumed = args;
    resumed.push_back("--resume");
    const ToolRun again = RunTool(resumed);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("(1 written, 10 already done, 1 all holes)"), std::string::npos)
        << again.output;
    EXPECT_TRUE(fs::exists(dir.file("out/tiles/3_2.glb")));
}

// Holes from the band's mask: a plain at 100 with a masked 600 m cliff in
// the middle, the mask inside the GeoTIFF or an alpha band. The cliff is
// left out of the single run and of every tile, which match.
TEST(TiledRun, MaskedSamplesAreHolesInTheSingleRunAndInTiles) {
    const GridSize raster{11, 9};
    std::vector<float> heights(size_t(raster.samples()), 100.0f);
    std::vector<uint8_t> valid(size_t(raster.samples()), 255);
    for (int32_t z = 2; z < 6; ++z) {
        heights[size_t(z * raster.width + 5)] = 600.0f;
        valid[size_t(z * raster.width + 5)] = 0;
    }
    testing::RasterFixture internalMask{raster.width, raster.depth, {heights}};
    internalMask.mask = valid;
    testing::RasterFixture alpha{raster.width, raster.depth, {heights, {}}, {}, {}, {}, GDT_UInt16};
    for (uint8_t v : valid) {
        alpha.bands[1].push_back(v == 0 ? 0.0f : 65535.0f);
    }
    alpha.lastBandIsAlpha = true;
    for (const auto& [name, fixture] :
         {std::pair{"internal mask", &internalMask}, std::pair{"alpha band", &alpha}}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        testing::WriteRaster(dir.file("dem.tif"), "GTiff", *fixture);
        ASSERT_EQ(RunTool({dir.file("dem.tif"), "-o", dir.file("single.glb"), "-q"}).exitCode, 0);
        const PlacedMesh single = Place(dir.file("single.glb"), {1.0f, 1.0f, 1.0f});
        EXPECT_EQ(single.samples.size(), size_t(raster.samples() - 4));
        for (const auto& [key, sample] : single.samples) {
            EXPECT_EQ(sample.y, 100.0f) << key.first << ", " << key.second;
        }
        ExpectTilesMatchSingleRun({dir.file("dem.tif")}, {raster, 4, {}, true}, {1.0f, 1.0f, 1.0f});
    }
}

// A GDAL raster stored south-up and east to west is turned as it is read;
// its tiles are read window by window and must turn the same way.
TEST(TiledRun, GdalRasterTilesReadTurnedWindows) {
    ScratchDir dir;
    const GridSize raster{11, 8};
    testing::RasterFixture fixture{raster.width, raster.depth, {RoughHeights(raster)}};
    fixture.transform = {{500.0, -2.0, 0.0, 100.0, 0.0, 2.0}};
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", fixture);
    ExpectTilesMatchSingleRun({dir.file("dem.tif")}, {raster, 4, {}}, {2.0f, 1.0f, 2.0f});
}

// PNG and PGM are read row after row: the tiles come from a strip of rows.
TEST(TiledRun, SequentialReadersGiveTheSameSeams) {
    ScratchDir dir;
    const GridSize raster{14, 11};
    std::vector<uint16_t> samples;
    for (float h : RoughHeights(raster)) {
        samples.push_back(uint16_t(std::fabs(h) * 2000.0f));
    }
    testing::WriteGreyPng(dir.file("h.png"), raster.width, raster.depth, 16, samples);
    WriteBytes(dir.file("h.pgm"),
               testing::PgmBytes(raster.width, raster.depth, 65535, samples, true));
    for (const std::string name : {"h.png", "h.pgm"}) {
        SCOPED_TRACE(name);
        ExpectTilesMatchSingleRun({dir.file(name)}, {raster, 4, {}}, {1.5f, 20.0f, 1.0f});
    }
    // A subset starts further down: the rows above it are read and dropped.
    const auto run = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = {dir.file("h.pgm"), "--tile-size", "4", "-q", "-o",
                                         dir.file(out)};
        args.insert(args.end(), more.begin(), more.end());
        return RunTool(args).exitCode;
    };
    ASSERT_EQ(run("whole", {}), 0);
    ASSERT_EQ(run("part", {"--tiles", "2-3,2-3"}), 0);
    const std::set<std::string> part = TileNames(dir.file("part"));
    EXPECT_EQ(part, (std::set<std::string>{"2_2.glb", "3_2.glb", "2_3.glb", "3_3.glb"}));
    for (const std::string& name : part) {
        EXPECT_EQ(testing::ReadBytes(dir.file("part/tiles/" + name)),
                  testing::ReadBytes(dir.file("whole/tiles/" + name)));
    }
}

// A grey image's levels through GDAL, -1 where a grey + alpha PNG is
// transparent.
std::vector<float> GreyPixels(const std::string& path, GridSize& size) {
    StartGdal();
    GDALDataset* image = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
    if (!image) {
        throw std::runtime_error("cannot open " + path);
    }
    size = {image->GetRasterXSize(), image->GetRasterYSize()};
    std::vector<float> pixels(size_t(size.samples())), alpha(pixels.size(), 255.0f);
    for (int band = 1; band <= image->GetRasterCount(); ++band) {
        auto& values = band == 1 ? pixels : alpha;
        if (image->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, size.width, size.depth,
                                                 values.data(), size.width, size.depth, GDT_Float32,
                                                 0, 0, nullptr) != CE_None) {
            throw std::runtime_error("cannot read " + path);
        }
    }
    GDALClose(image);
    for (size_t k = 0; k < pixels.size(); ++k) {
        pixels[k] = alpha[k] == 0.0f ? -1.0f : pixels[k];
    }
    return pixels;
}

// An RGB or RGBA image through GDAL, four bytes a pixel (alpha 255 when it
// has none).
std::vector<uint8_t> RgbaPixels(const std::string& path, int& width, int& depth) {
    StartGdal();
    GDALDataset* image = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
    if (!image) {
        throw std::runtime_error("cannot open " + path);
    }
    width = image->GetRasterXSize();
    depth = image->GetRasterYSize();
    std::vector<uint8_t> pixels(size_t(width) * size_t(depth) * 4, 255);
    for (int band = 1; band <= image->GetRasterCount(); ++band) {
        if (image->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, width, depth,
                                                 pixels.data() + (band - 1), width, depth, GDT_Byte,
                                                 4, 4 * width, nullptr) != CE_None) {
            throw std::runtime_error("cannot read " + path);
        }
    }
    GDALClose(image);
    return pixels;
}

// A tile's normal map and hillshade are its part of the single run's images,
// at nodata pixels too: the tile's hillshade is shaded over its apron, so
// its edges see the same neighbours.
TEST(TiledRun, TileImagesAreCutsOfTheSingleRunsImages) {
    ScratchDir dir;
    const GridSize raster{14, 11};
    constexpr int32_t kTile = 5;
    // A void across the corner of tiles 0_0 to 1_1: its pixels are
    // transparent in both images, in the tiles as in the single run.
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeightsWithVoid(raster, [](int32_t x, int32_t z) {
                   return x >= 3 && x <= 5 && z >= 3 && z <= 5;
               })));
    const std::vector<std::string> input = {dir.file("h.f32"), "--size", "14x11", "-q"};
    auto single = input, tiled = input;
    single.insert(single.end(), {"-o", dir.file("whole.glb"), "--normal-map", dir.file("n.png"),
                                 "--hillshade", dir.file("h.png")});
    tiled.insert(tiled.end(), {"-o", dir.file("out"), "--tile-size", std::to_string(kTile),
                               "--normal-map", "n.png", "--hillshade", "shade.png"});
    ASSERT_EQ(RunTool(single).exitCode, 0);
    ASSERT_EQ(RunTool(tiled).exitCode, 0);
    int width = 0, depth = 0;
    const std::vector<uint8_t> normals = RgbaPixels(dir.file("n.png"), width, depth);
    GridSize shadeSize;
    const std::vector<float> shade = GreyPixels(dir.file("h.png"), shadeSize);
    EXPECT_EQ(std::count(shade.begin(), shade.end(), -1.0f), 9);
    int transparent = 0;
    for (size_t k = 3; k < normals.size(); k += 4) {
        transparent += normals[k] == 0;
    }
    EXPECT_EQ(transparent, 9);
    for (const auto& [column, row] : {std::pair{0, 0}, std::pair{3, 2}, std::pair{1, 2}}) {
        const std::string tile =
            dir.file("out/tiles/" + std::to_string(column) + "_" + std::to_string(row));
        SCOPED_TRACE(tile);
        int tileWidth = 0, tileDepth = 0;
        const std::vector<uint8_t> tileNormals = RgbaPixels(tile + "-n.png", tileWidth, tileDepth);
        GridSize tileShadeSize;
        const std::vector<float> tileShade = GreyPixels(tile + "-shade.png", tileShadeSize);
        const int x0 = column * (kTile - 1), z0 = row * (kTile - 1);
        ASSERT_EQ(tileWidth, std::min(kTile, raster.width - x0));
        ASSERT_EQ(tileDepth, std::min(kTile, raster.depth - z0));
        ASSERT_EQ(tileShadeSize, (GridSize{tileWidth, tileDepth}));
        for (int z = 0; z < tileDepth; ++z) {
            for (int x = 0; x < tileWidth; ++x) {
                const size_t at = size_t(z * tileWidth + x),
                             from = size_t((z0 + z) * width + x0 + x);
                for (size_t k = 0; k < 4; ++k) {
                    ASSERT_EQ(tileNormals[4 * at + k], normals[4 * from + k]) << x << "," << z;
                }
                ASSERT_EQ(tileShade[at], shade[from]) << x << "," << z;
            }
        }
    }
}

// ---- output folder -----------------------------------------------------------

nlohmann::json ReadJson(const std::string& path) {
    return nlohmann::json::parse(testing::ReadBytes(path));
}

TEST(TiledRun, TilesetListsEveryTileInBoxesAroundItsPositions) {
    ScratchDir dir;
    // The built-in terrain, 513 x 513: 5 x 5 tiles of 120, the last narrower.
    const ToolRun run = RunTool({"--tile-size", "120", "-o", dir.file("out")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(
        run.output.find(
            "gridmesh: 25 tiles (25 written, 0 already done, 0 all holes) of 5x5 over 513x513"),
        std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("peak memory"), std::string::npos);
    const nlohmann::json tileset = ReadJson(dir.file("out/tileset.json"));
    EXPECT_EQ(tileset["asset"]["version"], "1.1");
    const nlohmann::json& root = tileset["root"];
    ASSERT_EQ(root["children"].size(), 25u);
    EXPECT_GT(root["geometricError"].get<double>(), 0.0);
    for (const nlohmann::json& child : root["children"]) {
        const std::string uri = child["content"]["uri"];
        SCOPED_TRACE(uri);
        EXPECT_LT(child["geometricError"].get<double>(), root["geometricError"].get<double>());
        const auto box = child["boundingVolume"]["box"].get<std::vector<double>>();
        const PlacedMesh tile = Place(dir.file("out/" + uri), {1.0f, 1.0f, 1.0f});
        for (const auto& [key, s] : tile.samples) {
            // glTF y-up to the tileset's z-up: (x, y, z) -> (x, -z, y).
            const std::array<double, 3> p{s.position[0], -s.position[2], s.position[1]};
            for (size_t k = 0; k < 3; ++k) {
                ASSERT_LE(std::fabs(p[k] - box[k]), box[3 + 4 * k]) << "axis " << k;
            }
        }
    }
}

// ---- tiles on the globe ------------------------------------------------------

// A tilted plane in UTM 33N at 47° N, 1.3° west of the central meridian
// (where grid north is a degree off true north), 37 x 29 samples of 30 m.
struct GlobeFixture {
    static constexpr int kWidth = 37, kDepth = 29;
    static constexpr double kWest = 400000.0, kNorth = 5207000.0, kCell = 30.0;
    std::vector<float> heights;
    std::vector<std::array<double, 3>> geocentric;  // each sample's, through GDAL

    explicit GlobeFixture(const std::string& path, const std::string& crs = "EPSG:32633") {
        std::vector<std::array<double, 3>> samples;
        for (int z = 0; z < kDepth; ++z) {
            for (int x = 0; x < kWidth; ++x) {
                heights.push_back(800.0f + 9.0f * float(x) - 6.0f * float(z));
                samples.push_back({kWest + (x + 0.5) * kCell, kNorth - (z + 0.5) * kCell,
                                   double(heights.back())});
            }
        }
        geocentric = Transformed(samples, "EPSG:32633", "EPSG:4978");
        testing::RasterFixture dem{kWidth, kDepth, {heights}};
        dem.transform = {{kWest, kCell, 0.0, kNorth, 0.0, -kCell}};
        dem.crs = crs;
        testing::WriteRaster(path, "GTiff", dem);
    }
    const std::array<double, 3>& At(int x, int z) const { return geocentric[z * kWidth + x]; }
    // The plane's upward normal at an inner sample, from its neighbours.
    std::array<double, 3> NormalAt(int x, int z) const {
        const auto d = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
            return std::array<double, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
        };
        const auto east = d(At(x + 1, z), At(x - 1, z)), north = d(At(x, z - 1), At(x, z + 1));
        std::array<double, 3> n = {east[1] * north[2] - east[2] * north[1],
                                   east[2] * north[0] - east[0] * north[2],
                                   east[0] * north[1] - east[1] * north[0]};
        const double length = std::hypot(n[0], n[1], n[2]);
        return {n[0] / length, n[1] / length, n[2] / length};
    }
};

// Every vertex of every tile where GDAL puts its sample (to float32's
// centimetre), normals along the plane's, inside the region its tileset
// entry gives.
TEST(TiledRun, TilesOnTheGlobeSitWhereGdalPutsTheirSamples) {
    ScratchDir dir;
    const GlobeFixture fixture(dir.file("dem.tif"));
    const ToolRun run =
        RunTool({dir.file("dem.tif"), "--tile-size", "16", "-q", "-o", dir.file("out")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const nlohmann::json tileset = ReadJson(dir.file("out/tileset.json"));
    const nlohmann::json& root = tileset["root"];
    const auto rootRegion = root["boundingVolume"]["region"].get<std::array<double, 6>>();
    ASSERT_EQ(root["children"].size(), 6u);
    std::set<std::pair<int, int>> found;
    for (const nlohmann::json& child : root["children"]) {
        const std::string uri = child["content"]["uri"];
        SCOPED_TRACE(uri);
        const auto region = child["boundingVolume"]["region"].get<std::array<double, 6>>();
        for (size_t k : {0, 1, 4}) {
            EXPECT_GE(region[k], rootRegion[k]);
            EXPECT_LE(region[k + (k == 4 ? 1 : 2)], rootRegion[k + (k == 4 ? 1 : 2)]);
        }
        const tinygltf::Model model = testing::LoadGlb(dir.file("out/" + uri));
        const auto& primitive = model.meshes.at(0).primitives.at(0);
        const std::vector<double> t = model.nodes.at(0).translation;
        ASSERT_EQ(t.size(), 3u);
        const auto positions =
            testing::AccessorValues<float>(model, primitive.attributes.at("POSITION"));
        const auto normals =
            testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
        std::vector<std::array<double, 3>> vertices;
        for (size_t v = 0; v < positions.size() / 3; ++v) {
            // glTF (x, y, z) is geocentric (x, -z, y).
            vertices.push_back({positions[3 * v] + t[0], -(positions[3 * v + 2] + t[2]),
                                positions[3 * v + 1] + t[1]});
        }
        const auto geodetic = Transformed(vertices, "EPSG:4978", "EPSG:4979");
        for (size_t v = 0; v < vertices.size(); ++v) {
            // The sample nearest the vertex; samples are 30 m apart.
            double nearest = 1e9;
            std::pair<int, int> sample;
            for (int z = 0; z < GlobeFixture::kDepth; ++z) {
                for (int x = 0; x < GlobeFixture::kWidth; ++x) {
                    const auto& p = fixture.At(x, z);
                    const double distance = std::hypot(p[0] - vertices[v][0], p[1] - vertices[v][1],
                                                       p[2] - vertices[v][2]);
                    if (distance < nearest) {
                        nearest = distance;
                        sample = {x, z};
                    }
                }
            }
            ASSERT_LT(nearest, 0.01) << "vertex " << v;
            found.insert(sample);
            const auto [x, z] = sample;
            if (x > 0 && z > 0 && x < GlobeFixture::kWidth - 1 && z < GlobeFixture::kDepth - 1) {
                const auto n = fixture.NormalAt(x, z);
                const double along =
                    normals[3 * v] * n[0] - normals[3 * v + 2] * n[1] + normals[3 * v + 1] * n[2];
                EXPECT_GT(along, std::cos(0.02 * std::numbers::pi / 180)) << x << ", " << z;
            }
            const double degree = std::numbers::pi / 180;
            EXPECT_TRUE(
                geodetic[v][0] * degree >= region[0] && geodetic[v][0] * degree <= region[2] &&
                geodetic[v][1] * degree >= region[1] && geodetic[v][1] * degree <= region[3] &&
                geodetic[v][2] >= region[4] && geodetic[v][2] <= region[5])
                << "vertex " << v << " outside its region";
        }
    }
    EXPECT_EQ(found.size(), size_t(GlobeFixture::kWidth * GlobeFixture::kDepth));
}

// Heights of a compound CRS with a vertical datum go through PROJ's geoid
// model (EGM96, from Debian's proj-data): there the geoid is about 48 m
// above the ellipsoid, so the terrain's ellipsoidal heights are that much
// higher than the plain CRS's, taken as ellipsoidal.
TEST(TiledRun, CompoundCrsHeightsGoThroughTheGeoid) {
    ScratchDir dir;
    GlobeFixture(dir.file("plain.tif"));
    GlobeFixture(dir.file("geoid.tif"), "EPSG:32633+5773");
    std::array<std::array<double, 6>, 2> regions{};
    for (size_t k = 0; k < 2; ++k) {
        const std::string name = k == 0 ? "plain" : "geoid";
        const ToolRun run =
            RunTool({dir.file(name + ".tif"), "--tile-size", "64", "-o", dir.file(name)});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
        regions[k] = ReadJson(dir.file(name + "/tileset.json"))["root"]["boundingVolume"]["region"]
                         .get<std::array<double, 6>>();
    }
    EXPECT_NEAR(regions[1][4] - regions[0][4], 48.0, 3.0);
    EXPECT_NEAR(regions[1][5] - regions[0][5], 48.0, 3.0);
    EXPECT_NEAR(regions[1][0], regions[0][0], 1e-9);
}

// --frame local, or --scale, keeps the flat frame on a georeferenced raster:
// boxes, and a tile's translation its first sample less its apron of one
// (14 samples of 30 m for tile 1_1).
TEST(TiledRun, LocalFrameStaysAvailableForGeoreferencedRasters) {
    ScratchDir dir;
    const GlobeFixture fixture(dir.file("dem.tif"));
    for (const std::vector<std::string>& frame :
         {std::vector<std::string>{"--frame", "local"}, {"--scale", "30,1,30"}}) {
        SCOPED_TRACE(frame[0]);
        const std::string out = dir.file("out" + frame[0]);
        std::vector<std::string> args = {dir.file("dem.tif"), "--tile-size", "16", "-q", "-o", out};
        args.insert(args.end(), frame.begin(), frame.end());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const nlohmann::json tileset = ReadJson(out + "/tileset.json");
        EXPECT_TRUE(tileset["root"]["boundingVolume"].contains("box"));
        const tinygltf::Model model = testing::LoadGlb(out + "/tiles/1_1.glb");
        EXPECT_EQ(model.nodes.at(0).translation, (std::vector<double>{420.0, 0.0, 420.0}));
    }
}

// The tileset read back by an independent 3D Tiles loader (every tile
// found, boxes or regions around positions, errors falling toward the
// leaves), and every tile through the glTF validator; in the local frame
// and on the globe.
TEST(TiledRun, TilesetAndTilesPassIndependentReaders) {
    const std::string node = testing::NodeProgram();
    const std::string modules =
        testing::NodeModulesWith({"@loaders.gl/3d-tiles", "gltf-validator"});
    if (node.empty()) {
        GTEST_SKIP() << "node not found: no tileset readback";
    }
    if (modules.empty()) {
        GTEST_SKIP()
            << "@loaders.gl/3d-tiles or gltf-validator not installed (./scripts/test installs them "
               "into build/npm)";
    }
    ScratchDir dir;
    const GridSize raster{301, 257};
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeights(raster)));
    const GlobeFixture onTheGlobe(dir.file("dem.tif"));
    const std::vector<std::vector<std::string>> runs = {
        {dir.file("h.f32"), "--size", "301x257", "--scale", "2,1,3", "--holes-below", "3",
         "--tile-size", "64"},
        {dir.file("dem.tif"), "--tile-size", "16"},  // on the globe: regions
    };
    for (size_t k = 0; k < runs.size(); ++k) {
        const std::string out = dir.file("out" + std::to_string(k));
        std::vector<std::string> args = runs[k];
        args.insert(args.end(), {"-o", out, "-q"});
        SCOPED_TRACE(args.front());
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const ToolRun read = RunProgram(node, {GRIDMESH_TILESET_SCRIPT, out, modules});
        EXPECT_EQ(read.exitCode, 0) << read.output;
        for (const std::string& name : TileNames(out)) {
            const ToolRun valid =
                RunProgram(node, {GRIDMESH_VALIDATOR_SCRIPT, out + "/tiles/" + name, modules});
            EXPECT_EQ(valid.exitCode, 0) << name << ": " << valid.output;
        }
    }
}

TEST(TiledRun, ResumeAfterAnInterruptionGivesTheUninterruptedResult) {
    ScratchDir dir;
    const GridSize raster{801, 801};
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeights(raster)));
    const std::vector<std::string> args = {dir.file("h.f32"), "--size", "801x801",
                                           "--tile-size",     "51",     "-q"};
    auto reference = args, interrupted = args;
    reference.insert(reference.end(), {"-o", dir.file("reference")});
    interrupted.insert(interrupted.end(), {"-o", dir.file("out")});
    ASSERT_EQ(RunTool(reference).exitCode, 0);

    const pid_t pid = StartTool(interrupted, dir.file("log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(dir.file("out/tiles/3_0.glb"))) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGINT);
    const int status = WaitFor(pid);
    const std::set<std::string> left = TileNames(dir.file("out"));
    if (status == 0) {
        GTEST_SKIP() << "the run finished before the interruption";
    }
    EXPECT_EQ(status, 128 + SIGINT);
    EXPECT_FALSE(fs::exists(dir.file("out/tileset.json")));
    for (const std::string& name : left) {
        ASSERT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
        EXPECT_EQ(testing::ReadBytes(dir.file("out/tiles/" + name)),
                  testing::ReadBytes(dir.file("reference/tiles/" + name)));
    }
    const auto kept = fs::last_write_time(dir.file("out/tiles/0_0.glb"));

    auto resumed = interrupted;
    resumed.push_back("--resume");
    resumed.erase(std::find(resumed.begin(), resumed.end(), "-q"));
    const ToolRun run = RunTool(resumed);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(std::to_string(left.size()) + " already done"), std::string::npos)
        << run.output;
    EXPECT_EQ(fs::last_write_time(dir.file("out/tiles/0_0.glb")), kept)
        << "a complete tile was redone";
    EXPECT_EQ(TileNames(dir.file("out")), TileNames(dir.file("reference")));
    for (const std::string& name : TileNames(dir.file("reference"))) {
        EXPECT_EQ(testing::ReadBytes(dir.file("out/tiles/" + name)),
                  testing::ReadBytes(dir.file("reference/tiles/" + name)))
            << name;
    }
    EXPECT_EQ(testing::ReadBytes(dir.file("out/tileset.json")),
              testing::ReadBytes(dir.file("reference/tileset.json")));
}

// Two subsets meshed by separate processes, at the same time, into one
// folder, then `gridmesh tileset`, give what one process gives.
TEST(TiledRun, SubsetsFromSeparateProcessesJoinIntoTheSameTileset) {
    ScratchDir dir;
    const auto args = [&](const std::string& out) {
        return std::vector<std::string>{"--tile-size", "100", "-q", "-o", dir.file(out)};
    };
    ASSERT_EQ(RunTool(args("whole")).exitCode, 0);
    auto left = args("parts"), right = args("parts");
    left.insert(left.end(), {"--tiles", "0-2,0-5"});
    right.insert(right.end(), {"--tiles", "3-5,0-5"});
    const pid_t first = StartTool(left, dir.file("left.log")),
                second = StartTool(right, dir.file("right.log"));
    ASSERT_EQ(WaitFor(first), 0) << testing::ReadBytes(dir.file("left.log"));
    ASSERT_EQ(WaitFor(second), 0) << testing::ReadBytes(dir.file("right.log"));
    EXPECT_FALSE(fs::exists(dir.file("parts/tileset.json")))
        << "a subset run leaves the tileset to the join";
    const ToolRun join = RunTool({"tileset", dir.file("parts")});
    ASSERT_EQ(join.exitCode, 0) << join.output;
    EXPECT_NE(join.output.find("tileset of 36 tiles"), std::string::npos) << join.output;
    EXPECT_EQ(testing::ReadBytes(dir.file("parts/tileset.json")),
              testing::ReadBytes(dir.file("whole/tileset.json")));
    EXPECT_EQ(TileNames(dir.file("parts")), TileNames(dir.file("whole")));
}

// On a terminal the progress line counts tiles and samples; the summary
// counts tiles, samples and triangles and gives the peak memory.
TEST(TiledRun, ProgressAndSummaryCountTiles) {
    ScratchDir dir;
    const std::string output = dir.file("out");
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(GRIDMESH_CLI_PATH, GRIDMESH_CLI_PATH, "--tile-size", "300", "-o", output.c_str(),
              nullptr);
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) {
        screen.append(buffer, size_t(n));
    }
    close(terminal);
    EXPECT_EQ(WaitFor(pid), 0) << screen;
    // 513 x 513 in tiles of 300: 2 x 2 tiles of 300 and 214 samples a side.
    for (const char* text :
         {"tile 1 of 4 (0_0), 0.0 M samples meshed", "tile 4 of 4 (1_1), 0.2 M samples meshed",
          "gridmesh: 4 tiles (4 written, 0 already done, 0 all holes) of 2x2 over 513x513, "
          "264196 samples, 524288 triangles;",
          "peak memory"}) {
        EXPECT_NE(screen.find(text), std::string::npos) << text << " in:\n" << screen;
    }
}

// Tiles of another raster or tile size in the folder would be kept by
// --resume and joined into the tileset: a run and the join refuse them.
TEST(TiledRun, TilesOfAnotherRunAreNotMixedIn) {
    ScratchDir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(RunTool({"--tile-size", "300", "-q", "-o", out}).exitCode, 0);
    const std::string before = testing::ReadBytes(out + "/tiles/0_0.glb");
    for (const char* more : {"--resume", "-q"}) {
        const ToolRun run = RunTool({"--tile-size", "400", more, "-o", out});
        EXPECT_EQ(run.exitCode, 1) << more;
        EXPECT_NE(run.output.find("0_0.glb is from another run (tile_size 300, not 400)"),
                  std::string::npos)
            << run.output;
    }
    EXPECT_EQ(testing::ReadBytes(out + "/tiles/0_0.glb"), before)
        << "nothing written before the refusal";
    // A tile copied in from elsewhere, without a record of its run.
    WriteBytes(dir.file("plain.f32"), RawBytes(RoughHeights({3, 3})));
    ASSERT_EQ(RunTool({dir.file("plain.f32"), "--size", "3x3", "-q", "-o", out + "/tiles/5_5.glb"})
                  .exitCode,
              0);
    const ToolRun join = RunTool({"tileset", out});
    EXPECT_EQ(join.exitCode, 1);
    EXPECT_NE(join.output.find("5_5.glb is from another run (no record of its run"),
              std::string::npos)
        << join.output;
}

// Everything that changes a tile's bytes is in its stamp: a run over tiles
// with another value, --resume or not, refuses and names what differs.
TEST(TiledRun, TilesOfOtherSettingsAreRefusedNamingWhatDiffers) {
    ScratchDir dir;
    const GridSize raster{10, 8};
    testing::RasterFixture fixture{
        raster.width, raster.depth, {RoughHeights(raster), RoughHeights({8, 10})}};
    fixture.transform = {{500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0}};
    fixture.crs = "EPSG:32633";
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", fixture);
    fixture.transform = {{510000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0}};  // 10 km east
    testing::WriteRaster(dir.file("east.tif"), "GTiff", fixture);
    struct Case {
        std::string input, window, tileSize;
        std::vector<std::string> more;
        std::string difference;  // empty: the tiles fit, the run goes on
    };
    const auto run = [&](const Case& c, const std::string& out) {
        std::vector<std::string> args = {dir.file(c.input), "--window", c.window, "--tile-size",
                                         c.tileSize,        "-q",       "-o",     out};
        args.insert(args.end(), c.more.begin(), c.more.end());
        return RunTool(args);
    };
    const std::string out = dir.file("out");
    ASSERT_EQ(run({"dem.tif", "0,0,9,8", "4", {}, ""}, out).exitCode, 0);
    const std::string before = testing::ReadBytes(out + "/tiles/0_0.glb");
    const std::string window = "0,0,9,8";
    const std::vector<Case> cases = {
        {"east.tif", window, "4", {}, "georeference.origin [500015.0,3999985.0], not [510015.0,"},
        {"dem.tif", "1,0,9,8", "4", {}, "window [0,0,9,8], not [1,0,9,8]"},
        {"dem.tif", window, "4", {"--band", "2"}, "band 1, not 2"},
        {"dem.tif",
         window,
         "4",
         {"--scale", "1,1,1"},
         "mesh_scale [30.0,1.0,30.0], not [1.0,1.0,1.0]"},
        {"dem.tif",
         window,
         "4",
         {"--z-factor", "10"},
         "mesh_scale [30.0,1.0,30.0], not [30.0,10.0,30.0]"},
        {"dem.tif", window, "4", {"--holes-below", "0"}, "holes_below null, not 0.0"},
        {"dem.tif",
         window,
         "4",
         {"--normal-map-convention", "directx"},
         "normal_map_convention \"opengl\", not \"directx\""},
        {"dem.tif", window, "4", {"--sun", "0,30"}, "sun [315.0,45.0], not [0.0,30.0]"},
        {"dem.tif", window, "5", {}, "tile_size 4, not 5"},
        {"dem.tif", window, "4", {"--frame", "local"}, "frame \"globe\", not \"local\""},
        {"dem.tif", window, "4", {"--max-error", "1"}, "max_error (not recorded), not 1.0"},
        // The same bytes: the run goes on.
        {"dem.tif", window, "4", {"--threads", "1", "--frame", "globe"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.window + " " + c.tileSize + " " +
                     (c.more.empty() ? "" : c.more.front()));
        Case resumed = c;
        resumed.more.push_back("--resume");
        const ToolRun refused = run(resumed, out);
        if (c.difference.empty()) {
            EXPECT_EQ(refused.exitCode, 0) << refused.output;
            continue;
        }
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.output.find("0_0.glb is from another run ("), std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find(c.difference), std::string::npos) << refused.output;
        EXPECT_EQ(testing::ReadBytes(out + "/tiles/0_0.glb"), before);
    }
    // The join compares them too: one tile of a 10x run among 1x tiles.
    ASSERT_EQ(run({"dem.tif", window, "4", {"--z-factor", "10"}, ""}, dir.file("tall")).exitCode,
              0);
    fs::copy_file(dir.file("tall/tiles/1_2.glb"), out + "/tiles/1_2.glb",
                  fs::copy_options::overwrite_existing);
    const ToolRun join = RunTool({"tileset", out});
    EXPECT_EQ(join.exitCode, 1);
    EXPECT_NE(join.output.find("1_2.glb is from another run (mesh_scale [30.0,10.0,30.0], not "
                               "[30.0,1.0,30.0])"),
              std::string::npos)
        << join.output;
}

// A 9 x 9 float raster in 2 x 2 tiles of 5, heights 1 but where `low` says.
std::vector<float> StepHeights(const std::function<bool(int32_t x, int32_t z)>& low) {
    std::vector<float> heights;
    for (int32_t z = 0; z < 9; ++z) {
        for (int32_t x = 0; x < 9; ++x) {
            heights.push_back(low(x, z) ? -1.0f : 1.0f + 0.1f * float(x * z));
        }
    }
    return heights;
}

// A raster edited since the last run: a tile that is now all holes loses
// the files an earlier run gave it, and the tileset does not list it.
TEST(TiledRun, ATileNowAllHolesLosesItsOldFiles) {
    ScratchDir dir;
    const std::vector<std::string> args = {
        dir.file("h.f32"), "--size", "9x9",         "--tile-size", "5",  "--holes-below", "0",
        "--normal-map",    "n.png",  "--hillshade", "s.png",       "-o", dir.file("out")};
    WriteBytes(dir.file("h.f32"), RawBytes(StepHeights([](int32_t, int32_t) { return false; })));
    ASSERT_EQ(RunTool(args).exitCode, 0);
    ASSERT_TRUE(fs::exists(dir.file("out/tiles/1_1.glb")));
    // Every corner of tile 1_1's cells (columns and rows 4 to 8) below 0.
    WriteBytes(dir.file("h.f32"),
               RawBytes(StepHeights([](int32_t x, int32_t z) { return x >= 4 && z >= 4; })));
    const ToolRun run = RunTool(args);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("(3 written, 0 already done, 1 all holes)"), std::string::npos)
        << run.output;
    const std::set<std::string> expected = {"0_0.glb", "0_0-n.png", "0_0-s.png",
                                            "1_0.glb", "1_0-n.png", "1_0-s.png",
                                            "0_1.glb", "0_1-n.png", "0_1-s.png"};
    EXPECT_EQ(TileNames(dir.file("out")), expected);
    const nlohmann::json tileset = ReadJson(dir.file("out/tileset.json"));
    EXPECT_EQ(tileset["root"]["children"].size(), 3u);
}

// --resume counts a tile as done only when its GLB is whole and every image
// the run asks for is there; the others are made again.
TEST(TiledRun, ResumeRedoesTilesMissingAnImageTheRunAsksFor) {
    ScratchDir dir;
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeights({9, 9})));
    const auto run = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = {
            dir.file("h.f32"), "--size", "9x9", "--tile-size", "5", "-o", dir.file(out)};
        args.insert(args.end(), more.begin(), more.end());
        return RunTool(args);
    };
    const std::vector<std::string> images = {"--normal-map", "n.png", "--hillshade", "s.png"};
    ASSERT_EQ(run("reference", images).exitCode, 0);
    ASSERT_EQ(run("out", {}).exitCode, 0);
    auto resumed = images;
    resumed.push_back("--resume");
    ToolRun again = run("out", resumed);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("(4 written, 0 already done"), std::string::npos) << again.output;
    EXPECT_EQ(TileNames(dir.file("out")), TileNames(dir.file("reference")));
    fs::remove(dir.file("out/tiles/1_0-s.png"));
    again = run("out", resumed);
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("(1 written, 3 already done"), std::string::npos) << again.output;
    for (const std::string& name : TileNames(dir.file("reference"))) {
        EXPECT_EQ(testing::ReadBytes(dir.file("out/tiles/" + name)),
                  testing::ReadBytes(dir.file("reference/tiles/" + name)))
            << name;
    }
}

// Files that look like tiles are trusted only as far as they hold up.
TEST(TiledRun, TileFilesAreCheckedBeforeTheyAreTrusted) {
    ScratchDir dir;
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeights({9, 9})));
    const auto run = [&](const std::string& out, const std::string& tileSize,
                         std::vector<std::string> more) {
        std::vector<std::string> args = {dir.file("h.f32"), "--size", "9x9",        "--tile-size",
                                         tileSize,          "-o",     dir.file(out)};
        args.insert(args.end(), more.begin(), more.end());
        return RunTool(args);
    };
    ASSERT_EQ(run("reference", "5", {"-q"}).exitCode, 0);
    const std::string reference = testing::ReadBytes(dir.file("reference/tiles/1_0.glb"));
    const auto fresh = [&](const std::string& out) {
        fs::create_directories(dir.file(out));
        fs::copy(dir.file("reference/tiles"), dir.file(out + "/tiles"));
        return dir.file(out + "/tiles/");
    };

    // An unreadable file with a tile's name does not switch the check off.
    std::string tiles = fresh("unreadable");
    WriteBytes(tiles + "7_7.glb", "not a GLB");
    ToolRun refused = run("unreadable", "4", {"-q"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("cannot read tile " + tiles + "7_7.glb"), std::string::npos)
        << refused.output;
    EXPECT_TRUE(testing::ReadBytes(tiles + "1_0.glb") == reference)
        << "another run's tile replaced";

    // A tile cut short inside its BIN chunk is made again, and not joined.
    tiles = fresh("short");
    fs::resize_file(tiles + "1_0.glb", reference.size() - 100);
    const ToolRun join = RunTool({"tileset", dir.file("short")});
    EXPECT_EQ(join.exitCode, 1);
    EXPECT_NE(join.output.find("1_0.glb is not as long as its header says"), std::string::npos)
        << join.output;
    const ToolRun resumed = run("short", "5", {"--resume"});
    ASSERT_EQ(resumed.exitCode, 0) << resumed.output;
    EXPECT_NE(resumed.output.find("(1 written, 3 already done"), std::string::npos)
        << resumed.output;
    EXPECT_TRUE(testing::ReadBytes(tiles + "1_0.glb") == reference) << "the tile made again";

    // A header claiming a 4 GiB JSON chunk in a 20-byte file: refused
    // before anything is allocated for it.
    tiles = fresh("claims");
    const uint32_t header[5] = {0x46546c67, 2, 0xffffffffu, 0xffffffecu, 0x4e4f534a};
    std::string bytes(sizeof header, '\0');
    std::memcpy(bytes.data(), header, sizeof header);
    WriteBytes(tiles + "0_1.glb", bytes);
    refused = RunTool({"tileset", dir.file("claims")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("0_1.glb: its JSON chunk (4294967276 bytes) runs past the "
                                  "file's end"),
              std::string::npos)
        << refused.output;

    // Only canonical names, inside the stamped layout.
    tiles = fresh("names");
    fs::copy_file(tiles + "0_0.glb", tiles + "00_0.glb");
    fs::copy_file(tiles + "0_0.glb", tiles + "0_01.glb");
    ToolRun joined = RunTool({"tileset", dir.file("names")});
    ASSERT_EQ(joined.exitCode, 0) << joined.output;
    EXPECT_EQ(testing::ReadBytes(dir.file("names/tileset.json")),
              testing::ReadBytes(dir.file("reference/tileset.json")));
    fs::copy_file(tiles + "0_0.glb", tiles + "2_0.glb");
    joined = RunTool({"tileset", dir.file("names")});
    EXPECT_EQ(joined.exitCode, 1);
    EXPECT_NE(joined.output.find("2_0.glb lies outside its run's 2 x 2 tiles"), std::string::npos)
        << joined.output;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Starts the command with at most `bytes` of address space.
ToolRun RunToolWithin(rlim_t bytes, const std::vector<std::string>& args) {
    ScratchDir capture;
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
        const pid_t tool = StartTool(args, capture.file("log"));
        _exit(tool < 0 ? 127 : WaitFor(tool));
    }
    ToolRun run;
    run.exitCode = WaitFor(pid);
    run.output = testing::ReadBytes(capture.file("log"));
    return run;
}

// An allocation that fails says so in words, in `gridmesh tileset` too.
TEST(TiledRun, AFailedAllocationSaysOutOfMemory) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
    }
    ScratchDir dir;
    fs::create_directories(dir.file("out/tiles"));
    // A sparse 3 GiB file whose JSON chunk fills it: no lie to catch, just
    // more than the address space allows.
    const uint32_t json = 3u << 30;
    const uint32_t header[5] = {0x46546c67, 2, json + 20, json, 0x4e4f534a};
    std::string bytes(sizeof header, '\0');
    std::memcpy(bytes.data(), header, sizeof header);
    const std::string tile = dir.file("out/tiles/0_0.glb");
    WriteBytes(tile, bytes);
    fs::resize_file(tile, uint64_t{json} + 20);
    const ToolRun run = RunToolWithin(rlim_t{1} << 31, {"tileset", dir.file("out")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("gridmesh: error: out of memory"), std::string::npos) << run.output;
}

// A killed run's temporary files are removed by the next run that makes
// their tiles; other runs' (tiles outside the selection) and other files
// stay.
TEST(TiledRun, LeftoverTemporaryFilesOfTheRunsTilesAreRemoved) {
    ScratchDir dir;
    WriteBytes(dir.file("h.f32"), RawBytes(RoughHeights({9, 9})));
    const std::string tiles = dir.file("out/tiles/");
    fs::create_directories(tiles);
    const std::set<std::string> removed = {".0_0.glb.tmp-AbC123", ".1_0-n.png.tmp-xY9z8w",
                                           ".0_0-a-long-name-cut-sh.tmp-q1w2e3"};
    const std::set<std::string> kept = {".1_1.glb.tmp-ZZZZZZ", ".notes.tmp-abcdef",
                                        ".00_0.glb.tmp-abcdef", ".0_0.glb.tmp-abc",
                                        ".0_0.gltf.tmp-abcdef"};
    for (const std::set<std::string>* names : {&removed, &kept}) {
        for (const std::string& name : *names) {
            WriteBytes(tiles + name, "leftover");
        }
    }
    const ToolRun run = RunTool({dir.file("h.f32"), "--size", "9x9", "--tile-size", "5", "--tiles",
                                 "0-1,0-0", "--resume", "-q", "-o", dir.file("out")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::set<std::string> expected = kept;
    expected.insert({"0_0.glb", "1_0.glb"});
    EXPECT_EQ(TileNames(dir.file("out")), expected);
}

// ---- errors ------------------------------------------------------------------

// A sparse raw file: its length is read, its samples (zeros) only when asked.
void WriteSparseRaw(const std::string& path, GridSize grid) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(grid.samples()) * 4), 0);
    close(fd);
}

TEST(TiledRun, RastersBeyondOneRunAreMeshedOnlyInTiles) {
    struct Case {
        GridSize grid;
        std::string limit;
    };
    for (const Case& c :
         {Case{{46341, 46341}, "job indices"}, Case{{20000, 20000}, "triangle entries"}}) {
        const std::string size = std::to_string(c.grid.width) + "x" + std::to_string(c.grid.depth);
        SCOPED_TRACE(size);
        ScratchDir dir;
        WriteSparseRaw(dir.file("big.f32"), c.grid);
        const ToolRun refused =
            RunTool({dir.file("big.f32"), "--size", size, "-o", dir.file("big.glb")});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.output.find(c.limit), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("--tile-size 4097"), std::string::npos) << refused.output;
        // In tiles it goes: two of them, read from the top rows only.
        const ToolRun tiled = RunTool({dir.file("big.f32"), "--size", size, "--tile-size", "3",
                                       "--tiles", "0-1,0-0", "-o", dir.file("big")});
        ASSERT_EQ(tiled.exitCode, 0) << tiled.output;
        EXPECT_EQ(TileNames(dir.file("big")), (std::set<std::string>{"0_0.glb", "1_0.glb"}));
    }
}

// Rasters declared within one tile of the 32-bit limit on a side: tiles
// are counted in 64 bits, in the layout, the summary and the messages.
TEST(TiledRun, TileCountsHoldForRastersNearTheIndexLimit) {
    struct Case {
        GridSize grid;
        std::string layout, last;
    };
    for (const Case& c :
         {Case{{2147483647, 2}, "of 524288x1 over 2147483647x2", "524288-524288,0-0"},
          Case{{2, 2147483600}, "of 1x524288 over 2x2147483600", "0-0,524288-524288"}}) {
        const std::string size = std::to_string(c.grid.width) + "x" + std::to_string(c.grid.depth);
        SCOPED_TRACE(size);
        ScratchDir dir;
        WriteSparseRaw(dir.file("wide.f32"), c.grid);
        const std::vector<std::string> args = {dir.file("wide.f32"), "--size", size,
                                               "--tile-size",        "4097",   "-o",
                                               dir.file("out"),      "--tiles"};
        auto first = args, past = args;
        first.push_back("0-0,0-0");
        past.push_back(c.last);
        const ToolRun run = RunTool(first);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("1 tiles (1 written, 0 already done, 0 all holes) " + c.layout),
                  std::string::npos)
            << run.output;
        const ToolRun refused = RunTool(past);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(
            refused.output.find(
                c.grid.width > 2
                    ? "reaches past the raster's 524288 x 1 tiles (columns 0-524287, rows 0-0)"
                    : "reaches past the raster's 1 x 524288 tiles (columns 0-0, rows 0-524287)"),
            std::string::npos)
            << refused.output;
    }
}

TEST(TiledRun, BadTiledCommandLinesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    ScratchDir dir;
    const std::string out = dir.file("out");
    const std::vector<Case> cases = {
        {{"-o", out, "--tiles", "0-1,0-1"}, 2, "--tiles and --resume apply to tiled runs"},
        {{"-o", out, "--resume"}, 2, "--tiles and --resume apply to tiled runs"},
        {{"-o", out, "--tile-size", "1"}, 2, "expects a whole number from 2 to 18917"},
        {{"-o", out, "--tile-size", "18918"}, 2, "expects a whole number from 2 to 18917"},
        {{"-o", out, "--tile-size", "9", "--tiles", "2-1,0-0"}, 2, "expects C0-C1,R0-R1"},
        {{"-o", out, "--tile-size", "9", "--tiles", "0-1"}, 2, "expects C0-C1,R0-R1"},
        {{"-o", out, "--tile-size", "100", "--tiles", "0-6,0-0"},
         2,
         "reaches past the raster's 6 x 6 tiles"},
        {{"-o", out, "--tile-size", "100", "--holes", dir.file("m.png")},
         2,
         "--holes is not available with --tile-size"},
        {{"tileset", dir.file("none")}, 1, "cannot read " + dir.file("none/tiles")},
        {{"tileset", dir.path().string()}, 1, "cannot read"},
        {{"tileset"}, 2, "Usage: gridmesh tileset DIR"},
        {{"-o", "", "--tile-size", "100"}, 2, "--output is an empty path"},
        {{"-o", out, "--tile-size", "100", "--max-triangles", "50"},
         2,
         "--max-triangles, --base, --compress, --print-size and --format are not available"},
        {{"-o", out + ".glb", "--frame", "globe"}, 2, "--frame applies to tiled runs"},
        {{"-o", out, "--tile-size", "100", "--frame", "up"}, 2, "expects globe or local"},
        {{"-o", out, "--tile-size", "100", "--frame", "globe", "--scale", "1,1,1"},
         2,
         "--scale sets the local frame's units"},
        {{"-o", out, "--tile-size", "100", "--frame", "globe"},
         1,
         "--frame globe needs a raster with a coordinate system"},
        // Tile images are named by the option's file name alone.
        {{"-o", out, "--tile-size", "100", "--normal-map", dir.file("a/n.png"), "--hillshade",
          dir.file("b/n.png")},
         1,
         "would both be written as tiles/COL_ROW-n.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    EXPECT_FALSE(fs::exists(out + "/tiles/0_0.glb"));
}

}  // namespace
}  // namespace gridmesh::tool
