// Inputs as people have them: a 16-bit PNG exported by GDAL with its
// georeference beside it, web-map elevation tiles (Terrain-RGB, Terrarium)
// and several rasters mosaicked into one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/program_run.h"
#include "tools/inputs/heightmap_reader.h"

namespace gridmesh::tool {
namespace {

using testing::RunGridmesh;
using testing::ScratchDir;

// The "v x y z" lines of an OBJ, in file order.
std::vector<std::array<float, 3>> ObjPositions(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::array<float, 3>> positions;
    for (std::string line; std::getline(in, line);) {
        // Only lines starting with "v " are kept, so "vn" and "vt" lines are skipped. File order
        // keeps vertex i at raster sample i, row by row.
        if (line.starts_with("v ")) {
            std::istringstream fields(line.substr(2));
            std::array<float, 3> p{};
            fields >> p[0] >> p[1] >> p[2];
            positions.push_back(p);
        }
    }
    return positions;
}

// 9 columns by 7 rows; the east-west side is the longer one.
constexpr int kWidth = 9, kDepth = 7;
// Heights in metres, 30 m cells: 100 m rising 10 m a row south and 1 m a
// column east.
testing::RasterFixture Dem() {
    testing::RasterFixture raster{kWidth, kDepth, {testing::Plane(kWidth, kDepth, 100, 1, 10)}};
    // Geotransform: origin at 500000 east, 5000000 north. Cells are 30 m, and the negative row
    // step makes rows run south.
    raster.transform = std::array<double, 6>{500000, 30, 0, 5000000, 0, -30};
    raster.crs = "EPSG:32633";
    return raster;
}

// A PNG GDAL wrote carries its georeference beside it; each way GDAL finds
// it routes the file through GDAL: heights as stored, and with a
// coordinate system, x and z in metres. Without one the PNG stays a game
// heightmap, its values mapped to [0, 1].
TEST(InputSources, GeoreferencedPngIsReadThroughGdalAsHeights) {
    struct Case {
        const char* name;
        bool keepAux, worldFile;
        float highest, cell;
    };
    // The highest sample is the south-east corner, x 8 and z 6: 100 + 8·1 + 6·10 = 168.
    const float highest = 100 + 8 + 60;
    const Case cases[] = {
        {".aux.xml (CRS and geotransform)", true, false, highest, 30.0f},
        {"world file alone", false, true, highest, 1.0f},
        {"no georeference", false, false, highest / 65535.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        testing::RasterFixture raster = Dem();
        // UInt16 lets the PNG driver store the heights exactly; every value lies between 100 and
        // 168.
        raster.type = GDT_UInt16;
        if (c.worldFile) {
            raster.options = {"WORLDFILE=YES"};
        }
        testing::WriteRaster(dir.file("dem.png"), "PNG", raster);
        // Removing the .aux.xml leaves only the world file, or no georeference at all, beside the
        // PNG.
        if (!c.keepAux) {
            std::filesystem::remove(dir.file("dem.png.aux.xml"));
        }
        // WORLDFILE=YES is what makes dem.wld appear, so its presence must match the case.
        ASSERT_EQ(std::filesystem::exists(dir.file("dem.wld")), c.worldFile);
        // True scale from the CRS, else heights as stored (floats: 1,1,1).
        const auto trueScale = RunGridmesh({dir.file("dem.png"), "-o", dir.file("true.obj")});
        ASSERT_EQ(trueScale.exitCode, 0) << trueScale.output;
        const auto positions = ObjPositions(dir.file("true.obj"));
        ASSERT_EQ(positions.size(), size_t(kWidth * kDepth));
        // Track the largest y, the height, over all vertices; starting at -INFINITY makes the
        // first vertex the first maximum.
        float top = -INFINITY;
        for (const auto& p : positions) {
            top = std::max(top, p[1]);
        }
        // The no-georeference case keeps the default scale, 1 + (longer side - 1) / 8 = 1.
        EXPECT_FLOAT_EQ(top, c.highest);
        // The x step between the first two vertices of row 0 is 30 m when the CRS gives true
        // scale, and 1 otherwise.
        EXPECT_FLOAT_EQ(positions[1][0] - positions[0][0], c.cell);
    }
}

// Terrain-RGB and Terrarium pixels for `heights`, RGB or RGBA.
std::vector<uint16_t> EncodedPixels(const std::vector<double>& heights, HeightEncoding encoding,
                                    bool alpha) {
    std::vector<uint16_t> samples;
    for (double h : heights) {
        uint32_t r, g, b;
        if (encoding == HeightEncoding::TerrainRgb) {
            // Terrain-RGB packs (h + 10000)·10 into 24 bits. For example, 12.5 gives 100125, which
            // splits into r 1, g 135, b 29.
            const auto v = uint32_t(std::lround((h + 10000.0) * 10.0));
            r = v >> 16, g = (v >> 8) & 255, b = v & 255;
        } else {
            const double v = h + 32768.0;
            // Terrarium puts h + 32768 as whole metres in r·256 + g and the fraction in b/256. For
            // example, -431.5 gives 32336.5, which splits into r 126, g 80, b 128.
            r = uint32_t(v / 256.0), g = uint32_t(v) % 256, b = uint32_t((v - std::floor(v)) * 256);
        }
        // The 8-bit channel values are held in uint16 samples, the element type WritePng is given
        // here.
        samples.insert(samples.end(), {uint16_t(r), uint16_t(g), uint16_t(b)});
        if (alpha) {
            // Alpha 255 is fully opaque; it only tests that a fourth channel is accepted.
            samples.push_back(255);
        }
    }
    return samples;
}

TEST(InputSources, WebMapElevationTilesDecodeToMetres) {
    // Heights each encoding holds exactly (Terrain-RGB in 0.1 m steps,
    // Terrarium in 1/256 m), from below sea level to above Everest.
    const std::vector<double> heights = {-431.5, 0.0, 0.25, 12.5, 1234.5, 8848.75};
    for (const HeightEncoding encoding : {HeightEncoding::TerrainRgb, HeightEncoding::Terrarium}) {
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(int(encoding)) + (alpha ? " RGBA" : " RGB"));
            ScratchDir dir;
            // Terrain-RGB is fed values already on its 0.1 m grid, so each encoded value decodes
            // back to the stored height within 1e-3.
            const std::vector<double> stored =
                encoding == HeightEncoding::TerrainRgb
                    ? std::vector<double>{-431.5, 0.0, 0.2, 12.5, 1234.5, 8848.7}
                    : heights;
            testing::WritePng(dir.file("tile.png"), 3, 2, 8,
                              alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                              EncodedPixels(stored, encoding, alpha));
            auto reader = HeightmapReader::Open(dir.file("tile.png"), std::nullopt, {}, encoding);
            EXPECT_TRUE(reader->storesFloats());
            std::vector<float> row(3);
            for (size_t z = 0; z < 2; ++z) {
                // Each readRow call fills the next row, north row first, so row z compares with
                // stored[3·z + x].
                reader->readRow(row);
                for (size_t x = 0; x < 3; ++x) {
                    EXPECT_NEAR(row[x], stored[3 * z + x], 1e-3) << x << "," << z;
                }
            }
        }
    }
}

TEST(InputSources, EncodingFromTheCommandLineAndItsErrors) {
    ScratchDir dir;
    const std::vector<double> heights = {-10, 0, 10, 20, 30, 40};
    testing::WritePng(dir.file("tile.png"), 3, 2, 8, PNG_COLOR_TYPE_RGB,
                      EncodedPixels(heights, HeightEncoding::Terrarium, false));
    // With --encoding the RGB PNG decodes to metres at scale 1,1,1, so each vertex's y equals the
    // encoded height.
    const auto run =
        RunGridmesh({dir.file("tile.png"), "--encoding", "terrarium", "-o", dir.file("tile.obj")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto positions = ObjPositions(dir.file("tile.obj"));
    ASSERT_EQ(positions.size(), heights.size());
    for (size_t v = 0; v < heights.size(); ++v) {
        EXPECT_FLOAT_EQ(positions[v][1], float(heights[v]));  // metres, scale 1,1,1
    }

    // The same RGB tile without --encoding is refused with exit 1, and the message names both
    // encodings.
    const auto plain = RunGridmesh({dir.file("tile.png"), "-o", dir.file("plain.obj")});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.output.find("--encoding terrain-rgb or terrarium"), std::string::npos)
        << plain.output;
    // A 16-bit grey PNG cannot carry either encoding, so naming one is an input error.
    testing::WritePng(dir.file("grey.png"), 3, 2, 16, PNG_COLOR_TYPE_GRAY,
                      std::vector<uint16_t>(6, 1000));
    const auto grey = RunGridmesh(
        {dir.file("grey.png"), "--encoding", "terrain-rgb", "-o", dir.file("grey.obj")});
    EXPECT_EQ(grey.exitCode, 1);
    EXPECT_NE(grey.output.find("--encoding needs an 8-bit RGB or RGBA PNG"), std::string::npos)
        << grey.output;
    const auto unknown =
        RunGridmesh({dir.file("tile.png"), "--encoding", "mapbox", "-o", dir.file("u.obj")});
    // An unknown encoding name fails with exit 2, apart from the exit 1 of inputs that cannot be
    // read.
    EXPECT_EQ(unknown.exitCode, 2) << unknown.output;
}

// Columns [first, first + width) of the test DEM as a raster of its own.
testing::RasterFixture DemColumns(int first, int width) {
    const testing::RasterFixture whole = Dem();
    // The copy keeps crs and transform, then replaces the band with the chosen columns, row by
    // row.
    testing::RasterFixture part = whole;
    part.width = width;
    part.bands[0].clear();
    for (int z = 0; z < kDepth; ++z) {
        for (int x = first; x < first + width; ++x) {
            part.bands[0].push_back(whole.bands[0][size_t(z * kWidth + x)]);
        }
    }
    (*part.transform)[0] += 30.0 * first;
    return part;
}

TEST(InputSources, SeveralInputsAreMosaickedIntoOneGrid) {
    ScratchDir dir;
    // Columns 0–4 and 5–8 abut at x 500150 and together cover the whole 9-column DEM.
    testing::WriteRaster(dir.file("west.tif"), "GTiff", DemColumns(0, 5));
    testing::WriteRaster(dir.file("east.tif"), "GTiff", DemColumns(5, 4));
    const auto run = RunGridmesh(
        {dir.file("west.tif"), dir.file("east.tif"), "-o", dir.file("m.obj"), "--scale", "1,1,1"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto positions = ObjPositions(dir.file("m.obj"));
    ASSERT_EQ(positions.size(), size_t(kWidth * kDepth));
    const auto whole = Dem().bands[0];
    for (size_t v = 0; v < whole.size(); ++v) {
        // Exact equality holds because the plane's heights are integers and float keeps them
        // exactly.
        EXPECT_EQ(positions[v][1], whole[v]) << v;
        EXPECT_EQ(positions[v][0], float(v % kWidth)) << v;
    }
}

TEST(InputSources, MosaicRefusesOtherCoordinateSystemsAndBandCounts) {
    ScratchDir dir;
    testing::WriteRaster(dir.file("west.tif"), "GTiff", DemColumns(0, 5));
    testing::RasterFixture otherCrs = DemColumns(5, 4);
    // The neighbouring UTM zone places the same numbers elsewhere, so the two rasters' coordinate
    // systems differ.
    otherCrs.crs = "EPSG:32634";
    testing::WriteRaster(dir.file("utm34.tif"), "GTiff", otherCrs);
    testing::RasterFixture twoBands = DemColumns(5, 4);
    // A duplicated band gives the second raster two bands where the first has one.
    twoBands.bands.push_back(twoBands.bands[0]);
    testing::WriteRaster(dir.file("two.tif"), "GTiff", twoBands);
    // A plain 16-bit grey PNG has no georeference and is read as a game heightmap, so it cannot
    // join a GDAL mosaic; this is a command-line error, exit 2.
    testing::WritePng(dir.file("game.png"), 4, kDepth, 16, PNG_COLOR_TYPE_GRAY,
                      std::vector<uint16_t>(4 * kDepth, 7));
    const struct {
        const char* other;
        int exitCode;
        const char* message;
    } cases[] = {
        {"utm34.tif", 1, "its coordinate system differs from"},
        {"two.tif", 1, "it has 2 bands"},
        {"game.png", 2, "only GDAL rasters are mosaicked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other);
        const auto run =
            RunGridmesh({dir.file("west.tif"), dir.file(c.other), "-o", dir.file("m.glb")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A refused mosaic must leave no output file behind.
        EXPECT_FALSE(std::filesystem::exists(dir.file("m.glb")));
    }
}

}  // namespace
}  // namespace gridmesh::tool
