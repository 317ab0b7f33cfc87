// What GIS tools see of the gridmesh command's outputs: hillshade and slope
// images against gdaldem's on the same DEM, pixel for pixel (edges and
// nodata included), and their georeference (GeoTIFF, or a PNG's world file).
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/tool_test_support.h"
#include "tools/info.h"
#include "tools/inputs/gdal_raster.h"

namespace gridmesh::tool {
namespace {

using testing::ScratchDir;

// Result of one CLI run. exitCode stays -1 when the process did not end through a normal exit, for
// example when a signal killed it. err and out hold everything it wrote to stderr and stdout.
struct ToolRun {
    int exitCode = -1;
    std::string err, out;
};

// Single quotes make the shell pass a path with spaces or glob characters as one argument.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Runs the gridmesh CLI through the shell with each argument quoted. stdout and stderr go to two
// files in a scratch directory, which are read back. The return value is built before the scratch
// directory goes out of scope, so both files still exist when they are read.
ToolRun RunTool(const std::vector<std::string>& args) {
    ScratchDir capture;
    std::string command = Quoted(GRIDMESH_CLI_PATH);
    for (const std::string& arg : args) {
        command += " " + Quoted(arg);
    }
    command += " >" + Quoted(capture.file("out")) + " 2>" + Quoted(capture.file("err"));
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: WEXITSTATUS extracts the code only
    // when WIFEXITED says the process exited by itself.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::ReadBytes(capture.file("err")),
            testing::ReadBytes(capture.file("out"))};
}

// `command -v` fails for a program that is not on PATH, so this is true only when both gdaldem and
// gdal_translate can be found.
bool HasGdalPrograms() {
    return std::system(
               "command -v gdaldem >/dev/null 2>&1 && command -v gdal_translate "
               ">/dev/null 2>&1") == 0;
}

// At most two bands, each converted to doubles in row-major order (width columns, depth rows).
// placed is true only when the file has a geotransform. epsg is empty when no EPSG code can be
// identified. nodata comes from band 1 only.
struct Raster {
    int width = 0, depth = 0, bands = 0;
    std::vector<double> band1, band2;  // band2: the alpha of a grey + alpha PNG
    std::array<double, 6> transform{};
    bool placed = false;
    std::string epsg;
    std::optional<double> nodata;
};

Raster ReadRaster(const std::string& path) {
    GDALAllRegister();
    GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
    if (!dataset) {
        throw std::runtime_error("cannot open " + path);
    }
    Raster r;
    r.width = dataset->GetRasterXSize();
    r.depth = dataset->GetRasterYSize();
    r.bands = dataset->GetRasterCount();
    // Only bands 1 and 2 are loaded: a four-band normal map keeps just its first two here, so its
    // alpha must be read separately.
    for (int b = 1; b <= std::min(r.bands, 2); ++b) {
        auto& values = b == 1 ? r.band1 : r.band2;
        // The sizes are multiplied as size_t so the product cannot overflow an int.
        values.resize(size_t(r.width) * size_t(r.depth));
        // GDAL converts whatever type is stored, bytes or floats, to Float64 on the way in;
        // spacings of 0 ask for a tightly packed buffer.
        if (dataset->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, r.width, r.depth, values.data(),
                                                r.width, r.depth, GDT_Float64, 0, 0,
                                                nullptr) != CE_None) {
            throw std::runtime_error("cannot read " + path);
        }
    }
    // A file without a georeference, such as a PNG with no world file, leaves placed false and the
    // transform at zeros.
    r.placed = dataset->GetGeoTransform(r.transform.data()) == CE_None;
    if (const OGRSpatialReference* crs = dataset->GetSpatialRef()) {
        // GetSpatialRef gives a const reference, and AutoIdentifyEPSG changes its object, so the
        // work is done on a copy.
        OGRSpatialReference copy(*crs);
        copy.AutoIdentifyEPSG();
        // A null key asks for the authority code of the root node, e.g. "32632" for a UTM 32N
        // projection.
        const char* code = copy.GetAuthorityCode(nullptr);
        r.epsg = code ? code : "";
    }
    int hasNodata = 0;
    const double nodata = dataset->GetRasterBand(1)->GetNoDataValue(&hasNodata);
    if (hasNodata) {
        r.nodata = nodata;
    }
    GDALClose(dataset);
    return r;
}

// Rolling hills with nodata inside and on the edges: slopes facing every
// way, some in shadow.
testing::RasterFixture Hills(double cellX, double cellY) {
    // 24 columns by 20 rows, north-up, with its top-left corner at 400000, 5000000 in UTM zone
    // 32N. The cell sizes are the caller's, so anisotropic cells can be tested.
    testing::RasterFixture hills{
        24, 20, {{}}, std::array<double, 6>{400000, cellX, 0, 5000000, 0, -cellY}, "EPSG:32632"};
    hills.nodata = -9999;
    for (int z = 0; z < hills.depth; ++z) {
        for (int x = 0; x < hills.width; ++x) {
            // Six holes: a 2 x 2 block inside (rows 8-9, columns 5-6), one on the top edge (row 0,
            // column 15) and one on the right edge (column 23, row 12). The tests below count
            // exactly these.
            const bool hole = (z >= 8 && z <= 9 && x >= 5 && x <= 6) || (z == 0 && x == 15) ||
                              (x == 23 && z == 12);
            // Heights are stored as floats. At column 0, row 0 the height is 300. At column 10,
            // row 0 it is 300 + 120 * sin(4.5) + 70, about 252.7. The 7 * x term tilts the whole
            // surface so no two slopes are alike.
            hills.bands[0].push_back(
                hole ? -9999.0f
                     : float(300.0 + 120.0 * std::sin(x * 0.45) * std::cos(z * 0.35) + 7.0 * x));
        }
    }
    return hills;
}

// Discards the command's stdout and fails the current test with the command text if it exits
// non-zero.
void Gdal(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
}

// gdaldem divides by a square root it approximates (one Newton step from the
// processor's reciprocal square-root estimate, relative error near 1e-7 on a
// value up to 255): a shade within a hair of .5 can round the other way.
// So grey levels agree within 1, and almost all exactly.
constexpr double kGreyTolerance = 1;

TEST(GisOutputs, HillshadeMatchesGdaldemComputeEdgesAtEveryPixel) {
    if (!HasGdalPrograms()) {
        GTEST_SKIP() << "gdaldem (Debian gdal-bin) is not installed";
    }
    ScratchDir dir;
    struct Case {
        double cellX, cellY;
        std::string sun, zFactor, output;
        bool multidirectional;
    };
    // Square and unequal cells, z-factors 1 to 3, low and high suns, single and multidirectional
    // light, each written as both GeoTIFF and PNG across the cases.
    const Case cases[] = {
        {25, 25, "315,45", "1", "shade.tif", false}, {25, 25, "120,20", "1", "shade.png", false},
        {20, 30, "200,60", "3", "shade.tif", false}, {25, 25, "315,45", "1", "shade.png", true},
        {20, 30, "315,30", "2", "shade.tif", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " sun " + c.sun + " z " + c.zFactor +
                     (c.multidirectional ? " multidirectional" : ""));
        const testing::RasterFixture hills = Hills(c.cellX, c.cellY);
        testing::WriteRaster(dir.file("hills.tif"), "GTiff", hills);
        std::vector<std::string> args = {dir.file("hills.tif"),
                                         "-o",
                                         dir.file("hills.glb"),
                                         "--hillshade",
                                         dir.file(c.output),
                                         "--sun",
                                         c.sun,
                                         "--z-factor",
                                         c.zFactor,
                                         "-q"};
        if (c.multidirectional) {
            args.push_back("--multidirectional");
        }
        const ToolRun run = RunTool(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The sun is "azimuth,altitude". "315,45" gives -az 315 -alt 45. A multidirectional case
        // passes only the altitude, since gdaldem takes no azimuth with -multidirectional.
        const auto comma = c.sun.find(',');
        Gdal("gdaldem hillshade -q -compute_edges " +
             std::string(c.multidirectional ? "-multidirectional"
                                            : "-az " + c.sun.substr(0, comma)) +
             " -alt " + c.sun.substr(comma + 1) + " -z " + c.zFactor + " " + dir.file("hills.tif") +
             " " + dir.file("reference.tif"));

        const Raster ours = ReadRaster(dir.file(c.output));
        const Raster reference = ReadRaster(dir.file("reference.tif"));
        ASSERT_EQ(ours.width, reference.width);
        ASSERT_EQ(ours.depth, reference.depth);
        // exact counts identical grey levels. holes counts the reference's zeros, which gdaldem
        // writes where it cannot shade.
        int exact = 0, holes = 0;
        for (size_t i = 0; i < ours.band1.size(); ++i) {
            EXPECT_LE(std::fabs(ours.band1[i] - reference.band1[i]), kGreyTolerance)
                << "pixel (" << i % size_t(ours.width) << ", " << i / size_t(ours.width) << ")";
            exact += ours.band1[i] == reference.band1[i];
            // With -compute_edges the border pixels are shaded too, so the only zeros are the six
            // nodata samples of Hills.
            holes += reference.band1[i] == 0;
            if (ours.bands == 2) {  // a PNG: transparent exactly at the holes
                // The PNG's second band is its alpha: 0 where the reference has a hole, 255
                // everywhere else.
                EXPECT_EQ(ours.band2[i], reference.band1[i] == 0 ? 0 : 255) << i;
            }
        }
        EXPECT_EQ(holes, 6);
        // At most three pixels may differ, each by the rounding that kGreyTolerance allows.
        EXPECT_GE(exact, int(ours.band1.size()) - 3);
        // A PNG is grey plus alpha, two bands; a GeoTIFF is a single grey band with 0 as its
        // nodata.
        EXPECT_EQ(ours.bands, c.output.ends_with(".png") ? 2 : 1);
        // Placed where the DEM is, in its CRS.
        ASSERT_TRUE(ours.placed);
        for (size_t k = 0; k < 6; ++k) {
            // Every pixel of the image is a pixel of the DEM, so the transforms must match term by
            // term, not just roughly.
            EXPECT_DOUBLE_EQ(ours.transform[k], (*hills.transform)[k]) << k;
        }
        EXPECT_EQ(ours.epsg, "32632");
        if (c.output.ends_with(".tif")) {
            EXPECT_EQ(ours.nodata, 0.0);
        }
    }
}

TEST(GisOutputs, SlopeMatchesGdaldemSlopeAtEveryPixel) {
    if (!HasGdalPrograms()) {
        GTEST_SKIP() << "gdaldem (Debian gdal-bin) is not installed";
    }
    ScratchDir dir;
    // One square and one anisotropic cell size, so slope is checked with unequal x and y spacing.
    for (const double cellY : {25.0, 35.0}) {
        SCOPED_TRACE(cellY);
        testing::WriteRaster(dir.file("hills.tif"), "GTiff", Hills(25, cellY));
        // Two separate runs, one per output format, each rewriting the same mesh file.
        for (const std::string output : {"slope.tif", "slope.png"}) {
            const ToolRun run = RunTool({dir.file("hills.tif"), "-o", dir.file("hills.glb"),
                                         "--slope", dir.file(output), "-q"});
            ASSERT_EQ(run.exitCode, 0) << run.err;
        }
        // gdaldem slope gives degrees by default, which is the unit the tool's GeoTIFF is compared
        // in.
        Gdal("gdaldem slope -q -compute_edges " + dir.file("hills.tif") + " " +
             dir.file("reference.tif"));
        const Raster ours = ReadRaster(dir.file("slope.tif"));
        const Raster grey = ReadRaster(dir.file("slope.png"));
        const Raster reference = ReadRaster(dir.file("reference.tif"));
        ASSERT_EQ(ours.band1.size(), reference.band1.size());
        EXPECT_EQ(ours.nodata, reference.nodata);
        double steepest = 0;
        for (size_t i = 0; i < ours.band1.size(); ++i) {
            // The same float computation: equal but for the last bit.
            EXPECT_NEAR(ours.band1[i], reference.band1[i], 1e-4) << i;
            // A hole is wherever the reference holds its own nodata value; the tool's GeoTIFF must
            // declare the same nodata.
            const bool hole = reference.band1[i] == *reference.nodata;
            EXPECT_EQ(grey.band2[i], hole ? 0 : 255) << i;
            if (!hole) {
                // The PNG's grey level is the slope in degrees rounded to the nearest whole
                // degree, e.g. 31.6 becomes 32.
                EXPECT_EQ(grey.band1[i], std::round(reference.band1[i])) << i;
                steepest = std::max(steepest, reference.band1[i]);
            }
        }
        // This proves the hills include slopes steeper than 30 degrees, so the comparison is not
        // only over gentle ground.
        EXPECT_GT(steepest, 30.0);
    }
}

// Reads the whole stdout of a shell command in chunks of up to 255 characters. It throws when the
// pipe cannot be opened or the command exits non-zero.
std::string OutputOf(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        text += buffer;
    }
    if (!pipe || pclose(pipe) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return text;
}

// Ten significant digits keep coordinates like 119.995 and 450.004 exact in the trace label.
std::string BoxArgument(const std::array<double, 4>& box) {
    char text[160];
    std::snprintf(text, sizeof text, "%.10g,%.10g,%.10g,%.10g", box[0], box[1], box[2], box[3]);
    return text;
}

// The pixels gdal_translate -projwin cuts from `path` for a MINX,MINY,MAXX,MAXY box.
PixelWindow GdalTranslateWindow(const std::string& path, const std::array<double, 4>& box,
                                const std::string& cut) {
    // -projwin takes the upper-left x, upper-left y, lower-right x and lower-right y, so the box
    // is passed as minx, maxy, maxx, miny.
    char command[512];
    std::snprintf(command, sizeof command, "gdal_translate -q -projwin %.10g %.10g %.10g %.10g ",
                  box[0], box[3], box[2], box[1]);
    Gdal(command + path + " " + cut);
    const Raster whole = ReadRaster(path), part = ReadRaster(cut);
    // The cut's column and row offsets are recovered from the change in origin, counted in pixels.
    // For box 110,460,150,490 on the 10 m DEM the cut starts at x 110 and y 490. That gives column
    // (110 - 100) / 10 = 1 and row (490 - 500) / -10 = 1, with a window 4 wide and 3 deep. lround
    // absorbs floating-point error in the division.
    return {int32_t(std::lround((part.transform[0] - whole.transform[0]) / whole.transform[1])),
            int32_t(std::lround((part.transform[3] - whole.transform[3]) / whole.transform[5])),
            part.width, part.depth};
}

// The tool's window must have gdal_translate's size, and its origin must sit at the centre of the
// window's first pixel. For column 1 on the 10 m DEM the expected origin x is 100 + 1.5 * 10 =
// 115.
void ExpectSameWindow(const GdalRaster& ours, const PixelWindow& theirs,
                      const std::array<double, 6>& gt) {
    EXPECT_EQ(ours.size(), (GridSize{theirs.width, theirs.depth}));
    const Georeference& geo = *ours.georeference();
    EXPECT_DOUBLE_EQ(geo.originX, gt[0] + (theirs.x + 0.5) * gt[1]);
    EXPECT_DOUBLE_EQ(geo.originY, gt[3] + (theirs.z + 0.5) * gt[5]);
}

TEST(GisOutputs, BoundsSelectThePixelsGdalTranslateProjwinSelects) {
    if (!HasGdalPrograms()) {
        GTEST_SKIP() << "gdal_translate (Debian gdal-bin) is not installed";
    }
    ScratchDir dir;
    // 10 m pixels: 30 x 20 of them cover x 100 to 400 and y 300 to 500.
    const std::array<double, 6> gt{100, 10, 0, 500, 0, -10};
    testing::WriteRaster(dir.file("dem.tif"), "GTiff",
                         {30, 20, {testing::Plane(30, 20, 0, 1, 10)}, gt, "EPSG:32633"});
    // Edges on pixel boundaries, a hair inside them, between them, and on
    // half pixels (where rounding each edge to the nearest boundary differs).
    const std::array<double, 4> boxes[] = {
        {110, 460, 150, 490},         {114, 461, 156, 489},         {106, 455, 144, 497},
        {119.995, 450.004, 160, 480}, {125, 425, 175, 475},         {101, 301, 399, 499},
        {100, 300, 400, 500},         {133.3, 377.7, 166.6, 411.1},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(BoxArgument(box));
        const PixelWindow theirs =
            GdalTranslateWindow(dir.file("dem.tif"), box, dir.file("cut.tif"));
        // The same box goes into the request, in the raster's own CRS.
        const auto ours = GdalRaster::Open(dir.file("dem.tif"), {1, std::nullopt, box});
        ExpectSameWindow(*ours, theirs, gt);
    }
}

// A lon/lat box on a UTM raster: the box around its transformed edges (here
// from gdaltransform, corners and midpoints), then the same rule.
TEST(GisOutputs, BoundsSrsTransformsALonLatBoxFirst) {
    if (!HasGdalPrograms()) {
        GTEST_SKIP() << "gdal_translate (Debian gdal-bin) is not installed";
    }
    ScratchDir dir;
    // 25 m pixels: 200 x 160 of them cover x 399000 to 404000 and y 4997000 to 5001000, the extent
    // the error message below must quote.
    const std::array<double, 6> gt{399000, 25, 0, 5001000, 0, -25};
    testing::WriteRaster(dir.file("utm.tif"), "GTiff",
                         {200, 160, {testing::Plane(200, 160, 0, 1, 1)}, gt, "EPSG:32632"});
    const std::array<double, 4> lonLat{7.72, 45.128, 7.745, 45.146};
    std::string points;
    // Nine points, at fractions 0, 0.5 and 1 of each side: the four corners, the four edge
    // midpoints and the centre.
    for (const double f : {0.0, 0.5, 1.0}) {
        for (const double g : {0.0, 0.5, 1.0}) {
            points += std::to_string(lonLat[0] + f * (lonLat[2] - lonLat[0])) + " " +
                      std::to_string(lonLat[1] + g * (lonLat[3] - lonLat[1])) + "\n";
        }
    }
    testing::WriteBytes(dir.file("points.txt"), points);
    const std::string projected = OutputOf(
        "gdaltransform -s_srs EPSG:4326 -t_srs EPSG:32632 -output_xy < " + dir.file("points.txt"));
    // The box starts inverted, so the first projected point sets it and every later point can only
    // widen it.
    std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
    std::istringstream lines(projected);
    // -output_xy prints just x and y on each line, so the stream reads as pairs until it runs out.
    for (double x, y; lines >> x >> y;) {
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
    }
    const PixelWindow theirs = GdalTranslateWindow(dir.file("utm.tif"), box, dir.file("cut.tif"));
    RasterRequest request{1, std::nullopt, lonLat};
    request.boundsCrs = "EPSG:4326";
    const auto ours = GdalRaster::Open(dir.file("utm.tif"), request);
    ExpectSameWindow(*ours, theirs, gt);
    // More than 50 of the 200 columns, so the comparison covers a substantial window and not a few
    // pixels.
    EXPECT_GT(theirs.width, 50);

    // Outside the raster: its extent, in its own units, in the message.
    const ToolRun run = RunTool({dir.file("utm.tif"), "-o", dir.file("out.glb"), "--bounds",
                                 "8.5,45.1,8.6,45.2", "--bounds-srs", "EPSG:4326"});
    // A box that lies wholly outside the raster ends the run with exit code 1.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("is not inside its extent 399000,4997000,404000,5001000"),
              std::string::npos)
        << run.err;
}

// Every PNG is placed where its samples lie, the single run's and each
// tile's (by its world file and .aux.xml), and transparent at the holes.
TEST(GisOutputs, PngImagesArePlacedAndTransparentAtHoles) {
    ScratchDir dir;
    const testing::RasterFixture hills = Hills(25, 30);
    testing::WriteRaster(dir.file("hills.tif"), "GTiff", hills);
    // In the single run, the bare image names are replaced with scratch paths. After the first
    // three arguments the images sit at n.png index 4 and s.png index 6. The tiled run keeps them
    // bare, and the files appear under tiles/tiles.
    const std::vector<std::string> images = {"--normal-map", "n.png", "--hillshade", "s.png", "-q"};
    std::vector<std::string> single = {dir.file("hills.tif"), "-o", dir.file("hills.glb")},
                             tiled = {dir.file("hills.tif"), "-o", dir.file("tiles"), "--tile-size",
                                      "9"};
    single.insert(single.end(), images.begin(), images.end());
    single[4] = dir.file("n.png");
    single[6] = dir.file("s.png");
    tiled.insert(tiled.end(), images.begin(), images.end());
    ASSERT_EQ(RunTool(single).exitCode, 0);
    ASSERT_EQ(RunTool(tiled).exitCode, 0);
    const auto& gt = *hills.transform;
    struct Case {
        std::string path;
        int column, row, holes;
    };
    // A tile size of 9 moves tiles in steps of 8 samples, since neighbours share an edge. Tile 0_1
    // starts at column 0, row 8 and holds the 2 x 2 block, four holes. Tile 1_0 starts at column
    // 8, row 0 and holds the top-edge hole. Tile 2_2 starts at column 16, row 16 and holds none.
    const Case cases[] = {{dir.file("n.png"), 0, 0, 6},
                          {dir.file("s.png"), 0, 0, 6},
                          {dir.file("tiles/tiles/0_1-n.png"), 0, 8, 4},
                          {dir.file("tiles/tiles/1_0-s.png"), 8, 0, 1},
                          {dir.file("tiles/tiles/2_2-s.png"), 16, 16, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Raster image = ReadRaster(c.path);
        ASSERT_TRUE(image.placed);
        EXPECT_DOUBLE_EQ(image.transform[0], gt[0] + c.column * gt[1]);
        EXPECT_DOUBLE_EQ(image.transform[3], gt[3] + c.row * gt[5]);
        EXPECT_DOUBLE_EQ(image.transform[1], gt[1]);
        EXPECT_DOUBLE_EQ(image.transform[5], gt[5]);
        EXPECT_EQ(image.epsg, "32632");
        // A normal map is RGB plus alpha, four bands; a hillshade is grey plus alpha, two.
        const int alphaBand = c.path.ends_with("-n.png") || c.path.ends_with("/n.png") ? 4 : 2;
        // An image with no holes is written without an alpha band.
        if (c.holes == 0) {
            EXPECT_EQ(image.bands, alphaBand - 1);
            continue;
        }
        ASSERT_EQ(image.bands, alphaBand);
        // The file is opened again, because ReadRaster never loads a band past the second and the
        // normal map's alpha is band 4.
        GDALDataset* dataset = GDALDataset::Open(c.path.c_str(), GDAL_OF_RASTER);
        ASSERT_NE(dataset, nullptr);
        std::vector<uint8_t> alpha(size_t(image.width) * size_t(image.depth));
        ASSERT_EQ(dataset->GetRasterBand(alphaBand)->RasterIO(
                      GF_Read, 0, 0, image.width, image.depth, alpha.data(), image.width,
                      image.depth, GDT_Byte, 0, 0, nullptr),
                  CE_None);
        GDALClose(dataset);
        EXPECT_EQ(std::count(alpha.begin(), alpha.end(), 0), c.holes);
        // Alpha is only ever 0 or 255: every pixel that is not a hole is fully opaque.
        EXPECT_EQ(std::count(alpha.begin(), alpha.end(), 255), int(alpha.size()) - c.holes);
    }
}

// What tiles do not write is refused before anything is read.
TEST(GisOutputs, TiledRunsRefuseSlopeAndGeoTiffHillshade) {
    ScratchDir dir;
    testing::WriteRaster(dir.file("hills.tif"), "GTiff", Hills(25, 25));
    // Both options name a .tif output, which a tiled run refuses with exit code 2. It refuses
    // before the tiles directory is created.
    for (const std::string option : {"--slope", "--hillshade"}) {
        const ToolRun run = RunTool(
            {dir.file("hills.tif"), "-o", dir.file("tiles"), "--tile-size", "9", option, "x.tif"});
        EXPECT_EQ(run.exitCode, 2) << option;
        EXPECT_NE(run.err.find("not available with --tile-size"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("tiles")));
    }
}

// `gridmesh info` reports what the run would see and need, as text and JSON.
TEST(GisOutputs, InfoReportsWhatARunWouldDo) {
    ScratchDir dir;
    const testing::RasterFixture hills = Hills(25, 30);
    testing::WriteRaster(dir.file("hills.tif"), "GTiff", hills);
    // The window 0,1,24,19 starts at row 1, so the expected height range skips row 0, the first
    // width samples.
    double low = 1e300, high = -1e300;  // of rows 1 on, the window below
    for (size_t i = size_t(hills.width); i < hills.bands[0].size(); ++i) {
        if (const float h = hills.bands[0][i]; h != -9999.0f) {
            low = std::min(low, double(h));
            high = std::max(high, double(h));
        }
    }
    const ToolRun json = RunTool({"info", dir.file("hills.tif"), "--json", "--tile-size", "9",
                                  "--z-factor", "2", "--window", "0,1,24,19"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    // The window is 24 columns by 19 rows, one row fewer than the file.
    EXPECT_EQ(report["size"], nlohmann::json({24, 19}));
    EXPECT_EQ(report["epsg"], 32632);
    EXPECT_EQ(report["cell_size_metres"], nlohmann::json({25.0, 30.0}));
    EXPECT_EQ(report["nodata_samples"], 5);  // one of the six is in row 0, left out
    EXPECT_EQ(report["height_range"][0].get<double>(), low);
    EXPECT_EQ(report["height_range"][1].get<double>(), high);
    // The x and z cell sizes with the requested z-factor of 2 between them.
    EXPECT_EQ(report["scale"], nlohmann::json({25.0, 2.0, 30.0}));
    EXPECT_EQ(report["tiles"], nlohmann::json({3, 3}));          // 23 and 18 cells in steps of 8
    EXPECT_EQ(report["memory_bytes"], RunArrayBytes({11, 11}));  // one tile and its apron

    const ToolRun text = RunTool({"info", dir.file("hills.tif")});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // With no options: the whole 24 x 20 grid, a z-factor of 1 and no tiling.
    for (const char* line : {"size        24x20 samples", "(EPSG:32632)", "25 x 30 m",
                             "6 nodata samples", "scale       25,1,30",
                             "tiles       none: one run meshes it", "memory      about 0.0 MB"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    }
    // A box of 0,0,1,1 lies far from the raster. Its extent runs from 400000 to 400000 + 24 * 25 =
    // 400600 in x, and from 5000000 - 20 * 30 = 4999400 to 5000000 in y.
    const ToolRun outside = RunTool({"info", dir.file("hills.tif"), "--bounds", "0,0,1,1"});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_NE(outside.err.find("is not inside its extent 400000,4999400,400600,5000000"),
              std::string::npos)
        << outside.err;
}

// The run's arrays, as the host allocates them, against the estimate info
// prints: the mesh arrays of a 513 x 513 grid.
TEST(GisOutputs, InfoMemoryIsTheRunsArrays) {
    // Sums the bytes of every array the host mesh holds for a 513 x 513 grid. Heights, vertices (3
    // floats each), uvs (2), normals (3) and triangle indices are counted at their element sizes,
    // and quad flags at one byte each. info's estimate must equal that total exactly.
    const GridSize grid{513, 513};
    host::GridMesh mesh(grid.width, grid.depth, {1, 1, 1});
    const uint64_t held = (mesh.heights().size() + mesh.vertices().size() * 3 +
                           mesh.uvs().size() * 2 + mesh.normals().size() * 3) *
                              sizeof(float) +
                          mesh.quadFlags().size() + mesh.triangles().size() * sizeof(int32_t);
    EXPECT_EQ(RunArrayBytes(grid), held);
}

}  // namespace
}  // namespace gridmesh::tool
