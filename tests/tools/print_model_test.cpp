// STL and 3MF for slicers: read back by independent readers (the STL's
// bytes here and admesh; the 3MF unzipped and its XML model parsed), each
// must be a closed solid wound outwards, z up, in millimetres, at the print
// size and proportions asked for, with the scale in the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <tuple>
#include <vector>

#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/program_run.h"

namespace gridmesh::tool {
namespace {

using testing::RunGridmesh;
using testing::RunProgram;
using testing::ScratchDir;

// A model as a slicer sees it: corners welded by position.
struct Model {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<int, 3>> triangles;
};

struct Welder {
    Model model;
    std::map<std::tuple<double, double, double>, int> ids;
    int id(double x, double y, double z) {
        const auto [it, added] = ids.emplace(std::make_tuple(x, y, z), int(ids.size()));
        if (added) {
            model.vertices.push_back({x, y, z});
        }
        return it->second;
    }
};

Model ReadBinaryStl(const std::string& path) {
    const std::string bytes = testing::ReadBytes(path);
    uint32_t count = 0;
    EXPECT_GE(bytes.size(), 84u);
    std::memcpy(&count, bytes.data() + 80, 4);
    EXPECT_EQ(bytes.size(), 84 + 50 * size_t(count));
    Welder welder;
    for (size_t t = 0; t < count && 84 + 50 * (t + 1) <= bytes.size(); ++t) {
        float facet[12];
        std::memcpy(facet, bytes.data() + 84 + 50 * t, sizeof facet);
        std::array<int, 3> corners;
        for (size_t k = 0; k < 3; ++k) {
            corners[k] = welder.id(facet[3 + 3 * k], facet[4 + 3 * k], facet[5 + 3 * k]);
        }
        welder.model.triangles.push_back(corners);
    }
    return welder.model;
}

// The 3MF's model part, taken out with unzip and read as XML text.
Model Read3mf(const std::string& path, const ScratchDir& dir) {
    const auto run =
        RunProgram("unzip", {"-o", "-q", path, "3D/3dmodel.model", "-d", dir.file("x")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string xml = testing::ReadBytes(dir.file("x/3D/3dmodel.model"));
    EXPECT_NE(xml.find("unit=\"millimeter\""), std::string::npos);
    Model model;
    const std::regex vertex(R"re(<vertex x="([^"]+)" y="([^"]+)" z="([^"]+)")re");
    for (std::sregex_iterator it(xml.begin(), xml.end(), vertex), end; it != end; ++it) {
        model.vertices.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3])});
    }
    const std::regex triangle(R"re(<triangle v1="(\d+)" v2="(\d+)" v3="(\d+)")re");
    for (std::sregex_iterator it(xml.begin(), xml.end(), triangle), end; it != end; ++it) {
        model.triangles.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])});
    }
    return model;
}

// Every edge is used by exactly two triangles, once in each direction (so
// the windings agree), and the enclosed volume is positive (outwards).
void ExpectClosedAndOutward(const Model& model) {
    ASSERT_FALSE(model.triangles.empty());
    std::map<std::pair<int, int>, int> directed;
    double volume = 0.0;
    for (const auto& t : model.triangles) {
        for (size_t k = 0; k < 3; ++k) {
            ++directed[{t[k], t[(k + 1) % 3]}];
        }
        const auto &a = model.vertices[size_t(t[0])], &b = model.vertices[size_t(t[1])],
                   &c = model.vertices[size_t(t[2])];
        volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) /
                  6.0;
    }
    for (const auto& [edge, count] : directed) {
        EXPECT_EQ(count, 1) << "edge " << edge.first << "-" << edge.second;
        const auto reverse = directed.find({edge.second, edge.first});
        EXPECT_TRUE(reverse != directed.end() && reverse->second == 1)
            << "edge " << edge.first << "-" << edge.second << " is open or not paired";
    }
    EXPECT_GT(volume, 0.0);
}

struct Box {
    std::array<double, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    double size(size_t axis) const { return high[axis] - low[axis]; }
};

Box BoxOf(const Model& model) {
    Box box;
    for (const auto& v : model.vertices) {
        for (size_t k = 0; k < 3; ++k) {
            box.low[k] = std::min(box.low[k], v[k]);
            box.high[k] = std::max(box.high[k], v[k]);
        }
    }
    return box;
}

// 9 x 7 samples 30 m apart (240 m east, 180 m north), heights from 100 m
// rising 10 m a row to the south and 1 m a column to the east, and a
// nodata sample in the middle: a hole the solid walls in.
constexpr double kLowest = 100.0, kHighest = 100.0 + 8 + 60;
void WriteDem(const std::string& path) {
    testing::RasterFixture raster{9, 7, {testing::Plane(9, 7, 100.0f, 1.0f, 10.0f)}};
    raster.bands[0][3 * 9 + 4] = -9999.0f;
    raster.nodata = -9999.0;
    raster.transform = std::array<double, 6>{500000, 30, 0, 5000000, 0, -30};
    raster.crs = "EPSG:32633";
    testing::WriteRaster(path, "GTiff", raster);
}

Model ReadModel(const std::string& path, const ScratchDir& dir) {
    return path.ends_with(".stl") ? ReadBinaryStl(path) : Read3mf(path, dir);
}

TEST(PrintModel, FitsThePrintSizeZUpWithTrueProportionsAndABaseInMillimetres) {
    for (const std::string name : {"dem.stl", "dem.3mf"}) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        WriteDem(dir.file("dem.tif"));
        const auto run = RunGridmesh({dir.file("dem.tif"), "-o", dir.file(name), "--print-size",
                                      "120", "--base", "5", "--z-factor", "2"});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const Model model = ReadModel(dir.file(name), dir);
        ExpectClosedAndOutward(model);
        // Surface and bottom: 44 cells of two triangles each; walls: two
        // under each of the rim's 28 edges and the hole's 8.
        EXPECT_EQ(model.triangles.size(), 2 * 88u + 2 * 36u);

        // 120 mm for 240 m: 0.5 mm a metre, 1:2000; heights twice that.
        const Box box = BoxOf(model);
        EXPECT_NEAR(box.size(0), 120.0, 1e-3);
        EXPECT_NEAR(box.size(1), 90.0, 1e-3);
        EXPECT_NEAR(box.size(2), (kHighest - kLowest) * 0.5 * 2 + 5.0, 1e-3);
        // Z up: the bottom is flat, 5 mm under the lowest sample; north is
        // +y, so the high southern edge is at the lowest y.
        EXPECT_NEAR(box.low[2], kLowest * 0.5 * 2 - 5.0, 1e-3);
        for (const auto& v : model.vertices) {
            if (std::fabs(v[2] - box.high[2]) < 1e-3) {
                EXPECT_NEAR(v[1], box.low[1], 1e-3);
                EXPECT_NEAR(v[0], box.high[0], 1e-3);  // and the east side rises
            }
        }
        EXPECT_NE(run.output.find("print 120.0 x 90.0 x 73.0 mm, scale 1:2 000, vertical 1:1 000 "
                                  "(x2)"),
                  std::string::npos)
            << run.output;
    }
}

// admesh, a mesh repair tool from Debian, reads the STL on its own: it must
// find one closed part, nothing to fix, and the same size and volume.
TEST(PrintModel, AdmeshFindsOneClosedPartWithNothingToFix) {
    ScratchDir dir;
    WriteDem(dir.file("dem.tif"));
    const auto run = RunGridmesh({dir.file("dem.tif"), "-o", dir.file("dem.stl"), "--print-size",
                                  "120", "--base", "5", "--max-error", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto check = RunProgram("admesh", {dir.file("dem.stl")});
    ASSERT_NE(check.exitCode, 127) << "admesh is missing (scripts/install-deps installs it)";
    ASSERT_EQ(check.exitCode, 0) << check.output;
    const auto value = [&](const std::string& label) {
        const std::regex line(label + R"(\s*[:=]\s*(-?[0-9.e+]+))");
        std::smatch match;
        EXPECT_TRUE(std::regex_search(check.output, match, line)) << label << "\n" << check.output;
        return match.empty() ? NAN : std::stod(match[1]);
    };
    EXPECT_EQ(value("Number of parts"), 1.0);
    EXPECT_EQ(value("Backwards edges"), 0.0);
    EXPECT_EQ(value("Edges fixed"), 0.0);
    EXPECT_EQ(value("Facets removed"), 0.0);
    EXPECT_EQ(value("Facets reversed"), 0.0);
    EXPECT_NEAR(value("Max X") - value("Min X"), 120.0, 1e-3);
    EXPECT_NEAR(value("Max Y") - value("Min Y"), 90.0, 1e-3);
    EXPECT_GT(value("Volume"), 0.0);
}

// Without --print-size a mesh unit is a millimetre and --base counts in
// them, as for the other formats; only the axes turn.
TEST(PrintModel, WithoutPrintSizeAUnitIsAMillimetreTurnedZUp) {
    ScratchDir dir;
    WriteDem(dir.file("dem.tif"));
    const auto run = RunGridmesh({dir.file("dem.tif"), "-o", dir.file("dem.stl"), "--base", "5"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const Model model = ReadBinaryStl(dir.file("dem.stl"));
    ExpectClosedAndOutward(model);
    const Box box = BoxOf(model);
    EXPECT_NEAR(box.size(0), 240.0, 1e-3);
    EXPECT_NEAR(box.size(1), 180.0, 1e-3);
    EXPECT_NEAR(box.low[2], kLowest - 5.0, 1e-3);
    EXPECT_NEAR(box.high[2], kHighest, 1e-3);
    EXPECT_NE(run.output.find("scale 1:1 000, vertical 1:1 000 (x1)"), std::string::npos)
        << run.output;
}

TEST(PrintModel, PrintSizeIsOnlyForPrintFormats) {
    ScratchDir dir;
    WriteDem(dir.file("dem.tif"));
    for (const std::string name : {"dem.glb", "dem.ply"}) {
        const auto run =
            RunGridmesh({dir.file("dem.tif"), "-o", dir.file(name), "--print-size", "100"});
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find("--print-size applies only to .stl and .3mf output"),
                  std::string::npos)
            << run.output;
    }
}

}  // namespace
}  // namespace gridmesh::tool
