// Rasters read through GDAL: grid, heights, nodata, windows, bands and the
// georeference; masks; the nodata fill and tile windows; and the
// metres-per-degree formula.
#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/window_reader.h"

namespace gridmesh::tool {
namespace {

using testing::Plane;
using testing::RasterFixture;
using testing::ScratchDir;
using testing::WriteRaster;

// These are the WGS 84 semi-major axis in metres and its inverse flattening.
constexpr double kWgs84A = 6378137.0, kWgs84InverseF = 298.257223563;

// The readRow calls fill the buffer one row after another, each into its own width-long span.
std::vector<float> ReadAll(HeightmapReader& reader) {
    const GridSize size = reader.size();
    std::vector<float> heights(size_t(size.samples()));
    for (int32_t z = 0; z < size.depth; ++z) {
        reader.readRow(
            std::span(heights).subspan(size_t(z) * size_t(size.width), size_t(size.width)));
    }
    return heights;
}

TEST(MetresPerDegree, MatchesPublishedWgs84Figures) {
    struct Case {
        double latitude, longitudeMetres, latitudeMetres;
    };
    // Lengths of a degree on WGS 84, as tabulated in geodesy references.
    for (const Case& c : {Case{0, 111320, 110574}, Case{45, 78847, 111132}, Case{60, 55800, 111412},
                          Case{-60, 55800, 111412}}) {
        SCOPED_TRACE(c.latitude);
        // Index 0 holds metres per degree of longitude and index 1 metres per degree of latitude.
        const auto metres = MetresPerDegree(c.latitude, kWgs84A, kWgs84InverseF);
        EXPECT_NEAR(metres[0], c.longitudeMetres, 1.0);
        EXPECT_NEAR(metres[1], c.latitudeMetres, 1.0);
    }
    // A sphere: both equal the arc of one degree of a great circle.
    const auto sphere = MetresPerDegree(0, 6371000.0, 0);
    // On a sphere (inverse flattening 0) the meridian and the equator have the same radius, so
    // both lengths match at latitude 0.
    EXPECT_DOUBLE_EQ(sphere[0], sphere[1]);
}

TEST(GdalRaster, ReadsHeightsAsStoredWithNodataAsNaN) {
    ScratchDir dir;
    RasterFixture raster{4,
                         3,
                         {Plane(4, 3, 100, 1, 10)},
                         std::array<double, 6>{500000, 30, 0, 4000000, 0, -30},
                         "EPSG:32633",
                         -32768.0,
                         GDT_Int16,
                         "m"};
    // Sample 5 is (1, 1) of the 4-wide grid and is set to the nodata value.
    raster.bands[0][5] = -32768;
    WriteRaster(dir.file("dem.tif"), "GTiff", raster);
    auto reader = GdalRaster::Open(dir.file("dem.tif"), {});
    ASSERT_EQ(reader->size(), (GridSize{4, 3}));
    // Even for an Int16 file, the reader reports that it stores floats.
    EXPECT_TRUE(reader->storesFloats());
    const std::vector<float> heights = ReadAll(*reader);
    for (size_t i = 0; i < heights.size(); ++i) {
        if (i == 5) {
            EXPECT_TRUE(std::isnan(heights[i]));
        } else {
            EXPECT_EQ(heights[i], raster.bands[0][i]) << i;
        }
    }
    const Georeference& geo = reader->georeference().value();
    // The origin is the first sample's centre, half a 30 m cell in from the corner: 500000 + 15
    // and 4000000 − 15.
    EXPECT_EQ(geo.originX, 500015.0);
    EXPECT_EQ(geo.originY, 3999985.0);
    EXPECT_EQ(geo.metresX, 30.0);
    EXPECT_EQ(geo.metresZ, 30.0);
    EXPECT_EQ(geo.epsg, 32633);
    EXPECT_NE(geo.crsWkt.find("UTM zone 33N"), std::string::npos);
    EXPECT_EQ(geo.verticalUnit, "m");
    EXPECT_FALSE(geo.geographic);
}

TEST(GdalRaster, CellSizeInMetresForEachKindOfCrs) {
    struct Case {
        const char* crs;
        std::array<double, 6> transform;
        double metresX, metresZ;
        bool geographic;
    };
    // Geographic: a 5x4 grid of 0.001 degree cells whose centre row lies at
    // 46 - 0.002 degrees.
    const auto lonLat = MetresPerDegree(45.998, kWgs84A, kWgs84InverseF);
    // EPSG:2227 is in US survey feet of 1200/3937 m, so a 10-foot cell is about 3.048 m.
    const std::vector<Case> cases = {
        {"EPSG:32633", {500000, 30, 0, 4000000, 0, -30}, 30, 30, false},
        {"EPSG:2227",
         {6000000, 10, 0, 2000000, 0, -10},
         10 * 1200.0 / 3937.0,
         10 * 1200.0 / 3937.0,
         false},
        {"EPSG:4326", {6, 0.001, 0, 46, 0, -0.001}, 0.001 * lonLat[0], 0.001 * lonLat[1], true},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crs);
        WriteRaster(dir.file("dem.tif"), "GTiff",
                    {5, 4, {Plane(5, 4, 0, 1, 1)}, c.transform, c.crs});
        auto reader = GdalRaster::Open(dir.file("dem.tif"), {});
        const Georeference& geo = reader->georeference().value();
        EXPECT_NEAR(geo.metresX, c.metresX, 1e-9 * c.metresX);
        EXPECT_NEAR(geo.metresZ, c.metresZ, 1e-9 * c.metresZ);
        EXPECT_EQ(geo.geographic, c.geographic);
    }
}

TEST(GdalRaster, TurnsSouthUpAndEastToWestRastersNorthUp) {
    ScratchDir dir;
    const std::vector<float> stored = Plane(3, 2, 0, 1, 10);  // row 0: 0 1 2, row 1: 10 11 12
    struct Case {
        std::array<double, 6> transform;
        std::vector<float> grid;
        double originX, originY;
    };
    // A positive y step means row 0 is the southern one, so the rows swap. A negative x step
    // starting at 3 puts column 0 in the east, so the columns reverse. In both cases the first
    // sample's centre lands at (0.5, 1.5).
    for (const Case& c : {Case{{0, 1, 0, 0, 0, 1}, {10, 11, 12, 0, 1, 2}, 0.5, 1.5},
                          Case{{3, -1, 0, 2, 0, -1}, {2, 1, 0, 12, 11, 10}, 0.5, 1.5}}) {
        WriteRaster(dir.file("turned.tif"), "GTiff", {3, 2, {stored}, c.transform, "EPSG:32633"});
        auto reader = GdalRaster::Open(dir.file("turned.tif"), {});
        EXPECT_EQ(ReadAll(*reader), c.grid);
        EXPECT_EQ(reader->georeference()->originX, c.originX);
        EXPECT_EQ(reader->georeference()->originY, c.originY);
    }
}

TEST(GdalRaster, ReadsAWindowOfAnSrtmTileFromItsNorthWestCorner) {
    ScratchDir dir;
    constexpr int kSide = 1201;  // 3 arc-second tile
    constexpr double kCell = 1.0 / 1200.0;
    // The corner lies half a cell west and north of 6° E 47° N, so the first sample's centre sits
    // exactly on the tile's corner.
    RasterFixture tile{kSide,
                       kSide,
                       {Plane(kSide, kSide, 100, 1, 0)},
                       std::array<double, 6>{6 - kCell / 2, kCell, 0, 47 + kCell / 2, 0, -kCell},
                       "EPSG:4326",
                       -32768.0,
                       GDT_Int16};
    // Index kSide + 2 is x 2 in row 1; in the 4-wide window that becomes index 6.
    tile.bands[0][kSide + 2] = -32768;  // sample (2, 1)
    WriteRaster(dir.file("N46E006.hgt"), "SRTMHGT", tile);
    auto reader =
        GdalRaster::Open(dir.file("N46E006.hgt"), {1, PixelWindow{0, 0, 4, 3}, std::nullopt});
    ASSERT_EQ(reader->size(), (GridSize{4, 3}));
    const std::vector<float> heights = ReadAll(*reader);
    EXPECT_TRUE(std::isnan(heights[6]));
    // Index 11 is (3, 2) in the window, and since the plane rises only to the east it reads 100 +
    // 3.
    EXPECT_EQ(heights[11], 103.0f);
    const Georeference& geo = reader->georeference().value();
    // The first sample sits on the tile's corner, 6 E 47 N.
    EXPECT_NEAR(geo.originX, 6.0, 1e-9);
    EXPECT_NEAR(geo.originY, 47.0, 1e-9);
    EXPECT_TRUE(geo.geographic);
    EXPECT_EQ(geo.epsg, 4326);
    // Three arc-seconds at 47 N: about 63.38 m east-west, 92.64 m north-south.
    EXPECT_NEAR(geo.metresX, 63.38, 0.01);
    EXPECT_NEAR(geo.metresZ, 92.64, 0.01);
}

TEST(GdalRaster, BandWindowAndBoundsSelectTheGrid) {
    ScratchDir dir;
    RasterFixture raster{6,
                         5,
                         {Plane(6, 5, 0, 1, 10), Plane(6, 5, 1000, 1, 10)},
                         std::array<double, 6>{100, 10, 0, 500, 0, -10},
                         "EPSG:32633"};
    WriteRaster(dir.file("two.tif"), "GTiff", raster);
    // Band 2 is 1000 + x + 10z, read over columns 1 to 4 and rows 1 to 3 of the raster.
    const std::vector<float> expected = {1011, 1012, 1013, 1014, 1021, 1022,
                                         1023, 1024, 1031, 1032, 1033, 1034};

    auto windowed =
        GdalRaster::Open(dir.file("two.tif"), {2, PixelWindow{1, 1, 4, 3}, std::nullopt});
    ASSERT_EQ(windowed->size(), (GridSize{4, 3}));
    EXPECT_EQ(ReadAll(*windowed), expected);
    // The window starts one 10 m pixel in, so its first sample's centre is at 100 + 10 + 5 and 500
    // − 10 − 5.
    EXPECT_EQ(windowed->georeference()->originX, 115.0);
    EXPECT_EQ(windowed->georeference()->originY, 485.0);

    // The same region by its edges in the CRS.
    auto bounded = GdalRaster::Open(dir.file("two.tif"),
                                    {2, std::nullopt, std::array<double, 4>{110, 460, 150, 490}});
    ASSERT_EQ(bounded->size(), (GridSize{4, 3}));
    EXPECT_EQ(ReadAll(*bounded), expected);
}

// A 200-byte TIFF declaring 65535 x 9 pixels of 20 000 interleaved float64
// bands in one-row strips: each strip 10.5 GB, none of it in the file.
std::string HugeStripTiff() {
    std::string bytes("II*\0", 4);
    // Appends `value` as `size` little-endian bytes.
    const auto put = [&](uint32_t value, int size) {
        for (int k = 0; k < size; ++k) {
            bytes.push_back(char((value >> (8 * k)) & 0xff));
        }
    };
    put(8, 4);
    const uint16_t kShort = 3, kLong = 4;
    const std::vector<std::array<uint32_t, 3>> entries = {
        {256, kLong, 65535}, {257, kLong, 9},  {258, kShort, 64},    {259, kShort, 1},
        {262, kShort, 1},    {273, kLong, 0},  {277, kShort, 20000}, {278, kLong, 1},
        {279, kLong, 16},    {284, kShort, 1}, {339, kShort, 3}};
    put(uint32_t(entries.size()), 2);
    for (const auto& [tag, type, value] : entries) {
        put(tag, 2);
        put(type, 2);
        put(1, 4);
        // Each entry holds a count of 1 and its value. One entry instead gets the offset just past
        // the directory (8-byte header, 2-byte count, 12 bytes per entry and a 4-byte link), where
        // the 16 zero bytes are placed.
        put(tag == 273 ? uint32_t(8 + 2 + 12 * entries.size() + 4) : value, 4);
    }
    // A zero link means there is no further directory.
    put(0, 4);
    bytes.append(16, '\0');
    return bytes;
}

TEST(GdalRaster, RefusesWhatItCannotMeshWithAMessage) {
    ScratchDir dir;
    const auto plane = Plane(4, 3, 0, 1, 1);
    WriteRaster(dir.file("plain.tif"), "GTiff", {4, 3, {plane}});
    WriteRaster(dir.file("rotated.tif"), "GTiff",
                {4, 3, {plane}, std::array<double, 6>{0, 1, 0.2, 0, 0, -1}});
    testing::WriteBytes(dir.file("notes.txt"), "hello, world");
    testing::WriteBytes(dir.file("huge-strips.tif"), HugeStripTiff());
    struct Case {
        const char* file;
        RasterRequest request;
        const char* message;
        bool usage;
    };
    // `usage` marks the cases expected to be thrown as UsageError; all the others must arrive as
    // ToolError.
    const std::vector<Case> cases = {
        {"rotated.tif", {}, "the geotransform is rotated or sheared", false},
        {"plain.tif", {2, std::nullopt, std::nullopt}, "has 1 band, there is no band 2", false},
        {"plain.tif",
         {1, PixelWindow{2, 0, 3, 3}, std::nullopt},
         "is not inside the 4x3 raster",
         false},
        {"plain.tif",
         {1, std::nullopt, std::array<double, 4>{0, 0, 1, 1}},
         "has no geotransform",
         true},
        {"notes.txt", {}, "not recognized as a supported file format", false},
        {"missing.tif", {}, "No such file or directory", false},
        // Found by the reader fuzzer: it took 25 s and 10 GB to fail reading.
        {"huge-strips.tif", {}, "a block of 65535x1 pixels takes 10485 MB", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            GdalRaster::Open(dir.file(c.file), c.request);
            // Reached only if Open returns instead of throwing.
            ADD_FAILURE() << "opened";
        } catch (const UsageError& error) {
            EXPECT_TRUE(c.usage) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        } catch (const ToolError& error) {
            EXPECT_FALSE(c.usage) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            // Tool errors carry a message on a single line.
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(NoData, CutsEveryCellWithAMissingCorner) {
    const GridSize grid{4, 3};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> heights(12, 1.0f);
    heights[0] = nan;  // corner sample: cell (0, 0) only
    heights[6] = nan;  // sample (2, 1): cells (1, 0), (2, 0), (1, 1), (2, 1)
    std::vector<uint8_t> flags(6, 1);
    // Five of the six cells lose their flag, yet the result is 2, matching the two missing
    // samples. Cells are indexed z × 3 + x, so only cell (0, 1), index 3, stays.
    EXPECT_EQ(CutNoDataHoles(grid, heights, flags), 2);
    EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0}));
}

TEST(NoData, FillTouchesOnlyMissingHeightsAndFollowsTheSurface) {
    const GridSize grid{7, 7};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> heights = Plane(7, 7, 100, 2, 0);  // rises east only
    std::vector<float> original = heights;
    // Index 24 is the centre (3, 3); 23 and 25 lie beside it, and 17 and 31 lie above and below
    // it.
    for (size_t i : {24, 23, 25, 17, 31}) {
        heights[i] = nan;  // a cross around the centre
    }
    heights[0] = nan;
    FillNoDataOrRefuse(grid, heights, "dem");
    for (size_t i = 0; i < heights.size(); ++i) {
        ASSERT_FALSE(std::isnan(heights[i])) << i;
        if (i == 0 || i == 17 || i == 23 || i == 24 || i == 25 || i == 31) {
            // Filled from nearby valid heights: close to the plane, not to a nodata value.
            EXPECT_NEAR(heights[i], original[i], 4.0f) << i;
        } else {
            EXPECT_EQ(heights[i], original[i]) << i;
        }
    }
    std::vector<float> none(12, nan);
    // With no valid height anywhere there is nothing to fill from, so the call throws.
    EXPECT_THROW(FillNoDataOrRefuse({4, 3}, none, "dem"), ToolError);
}

TEST(NoData, FillIsTheWeightedMeanOfTheValidHeightsWithinReach) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const GridSize grid{7, 5};
    std::vector<float> heights(size_t(grid.samples()), nan);
    const auto at = [&](int32_t x, int32_t z) -> float& {
        return heights[size_t(z * grid.width + x)];
    };
    at(1, 1) = 10.0f;
    at(3, 1) = 20.0f;
    FillNoData(grid, heights);
    EXPECT_EQ(at(1, 1), 10.0f);
    EXPECT_EQ(at(2, 1), 15.0f) << "two valid samples one step away";
    // (3, 1) is 3 across and 1 down, a squared distance of 10, which is beyond reach; (1, 1) alone
    // gives 10.
    EXPECT_EQ(at(0, 0), 10.0f) << "(3, 1) is out of reach";
    // Weights 1 (one step) and 1/5 (two across, one down).
    EXPECT_EQ(at(1, 2), float((1.0 * 10.0 + (1.0 / 5.0) * 20.0) / (1.0 + 1.0 / 5.0)));
    EXPECT_EQ(at(6, 4), kFarFillHeight) << "no valid sample within reach";
    // The nearest valid sample, (3, 1), is 2 across and 2 down (squared distance 8) and is within
    // reach. The filled heights around it do not count as sources.
    EXPECT_EQ(at(5, 3), 20.0f) << "filled heights are not sources";
}

// Voids of several shapes in a rough surface: a wide one, a thin line and
// lone samples, some at the raster's edges.
std::vector<float> HeightsWithVoids(GridSize grid) {
    std::vector<float> heights;
    for (int32_t z = 0; z < grid.depth; ++z) {
        for (int32_t x = 0; x < grid.width; ++x) {
            // A multiplicative hash gives the same rough pattern on every run, with no random
            // state.
            const uint32_t hash = uint32_t(x * 73856093) ^ uint32_t(z * 19349663);
            // The wide void is a triangle at the north-west corner, the line runs down column 13
            // from row 4, and lone samples are those whose hash is divisible by 11.
            const bool wide = x + z < 9, line = x == 13 && z > 3, lone = hash % 11 == 0;
            heights.push_back(wide || line || lone ? std::numeric_limits<float>::quiet_NaN()
                                                   : float(hash % 1000) / 37.0f);
        }
    }
    return heights;
}

// Every tile window, read and filled through a WindowReader, holds the
// heights the whole raster's fill gives, bit for bit: for a reader of
// windows (raw floats) and one through a strip of rows (a DEFLATE GeoTIFF
// in strips as wide as the raster).
TEST(NoData, TileWindowsFillAsTheWholeRaster) {
    ScratchDir dir;
    const GridSize grid{23, 19};
    const std::vector<float> original = HeightsWithVoids(grid);
    testing::WriteBytes(dir.file("h.f32"), testing::RawBytes(original));
    RasterFixture strips{grid.width, grid.depth, {original}};
    strips.options = {"COMPRESS=DEFLATE", "BLOCKYSIZE=3"};
    WriteRaster(dir.file("h.tif"), "GTiff", strips);
    std::vector<float> whole = original;
    // The fill of the whole raster is the reference that each window must match bit for bit.
    FillNoData(grid, whole);

    for (const std::string name : {"h.f32", "h.tif"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<HeightmapReader> file =
            name == "h.tif" ? std::unique_ptr<HeightmapReader>(
                                  GdalRaster::Open(dir.file(name), RasterRequest{}))
                            : HeightmapReader::Open(dir.file(name), grid);
        // Only the strip-organised GeoTIFF decodes whole rows; the raw float file is read window
        // by window.
        EXPECT_EQ(file->decodesWholeRows(), name == "h.tif");
        WindowReader reader(file.get(), grid);
        // Tiles of 6 with an apron give windows that overlap their neighbours, so fill values
        // along the edges are compared more than once.
        const TileLayout layout(grid, 6);
        for (int32_t row = 0; row < layout.rows(); ++row) {
            for (int32_t column = 0; column < layout.columns(); ++column) {
                const PixelWindow window = layout.withApron(column, row);
                std::vector<float> heights(size_t(window.width) * size_t(window.depth));
                reader.read(window, heights);
                reader.fillNoData(window, heights);
                for (int32_t z = 0; z < window.depth; ++z) {
                    for (int32_t x = 0; x < window.width; ++x) {
                        // This is the window sample's index in the whole raster.
                        const size_t in = size_t((window.z + z) * grid.width + window.x + x);
                        ASSERT_EQ(heights[size_t(z * window.width + x)], whole[in])
                            << "tile " << column << "_" << row << " sample " << x << ", " << z;
                    }
                }
            }
        }
    }
}

// ---- reading a raster once ---------------------------------------------------

// A file system under /vsicount/ that reads plain files and counts the bytes.
std::atomic<uint64_t> gBytesRead{0};

void InstallCountingFiles() {
    // The static initialiser makes the handler install only once, however many tests call this.
    static const bool installed = [] {
        VSIFilesystemPluginCallbacksStruct* files = VSIAllocFilesystemPluginCallbacksStruct();
        const auto real = [](const char* name) {
            const std::string_view prefix = "/vsicount/";
            return std::string_view(name).starts_with(prefix) ? name + prefix.size() : name;
        };
        // A captureless lambda converts to the plain function pointer that the callbacks need.
        // Keeping `real` in a static lets those lambdas call it without capturing.
        static const auto toReal = real;
        files->open = [](void*, const char* name, const char* access) -> void* {
            return VSIFOpenL(toReal(name), access);
        };
        files->stat = [](void*, const char* name, VSIStatBufL* info, int flags) {
            return VSIStatExL(toReal(name), info, flags);
        };
        files->read = [](void* file, void* buffer, size_t size, size_t count) {
            const size_t got = VSIFReadL(buffer, size, count, static_cast<VSILFILE*>(file));
            // Only bytes that are actually read are counted, across every file opened through the
            // prefix.
            gBytesRead += got * size;
            return got;
        };
        files->seek = [](void* file, vsi_l_offset offset, int whence) {
            return VSIFSeekL(static_cast<VSILFILE*>(file), offset, whence);
        };
        files->tell = [](void* file) { return VSIFTellL(static_cast<VSILFILE*>(file)); };
        files->eof = [](void* file) { return VSIFEofL(static_cast<VSILFILE*>(file)); };
        files->close = [](void* file) { return VSIFCloseL(static_cast<VSILFILE*>(file)); };
        VSIInstallPluginHandler("/vsicount/", files);
        // The callback struct is freed right after installing, because the handler keeps its own
        // copy.
        VSIFreeFilesystemPluginCallbacksStruct(files);
        return true;
    }();
    (void)installed;
}

// Compressed strips as wide as the raster are decoded once for a row of
// tiles, not once per tile column, even when GDAL's block cache holds far
// less than a row of tiles' strips.
TEST(WindowReader, ReadsEachCompressedStripOncePerRowOfTiles) {
    ScratchDir dir;
    const GridSize grid{400, 120};
    RasterFixture fixture{grid.width, grid.depth, {Plane(400, 120, 5.0f, 0.25f, -0.5f)}};
    // Strips four rows tall: a strip of 400 float samples is 6400 bytes once decoded.
    fixture.options = {"COMPRESS=DEFLATE", "BLOCKYSIZE=4"};
    WriteRaster(dir.file("strips.tif"), "GTiff", fixture);
    const uint64_t fileBytes = std::filesystem::file_size(dir.file("strips.tif"));
    StartGdal();
    InstallCountingFiles();
    // The file is opened through the counting prefix, so every byte GDAL reads is counted.
    auto raster = GdalRaster::Open("/vsicount/" + dir.file("strips.tif"), RasterRequest{});
    // 16 KB holds only about two decoded strips, well under the ten strips of a 41-row tile row.
    GDALSetCacheMax64(16 * 1024);  // a few strips
    WindowReader reader(raster.get(), grid);
    // 400 / 41 and 120 / 41, each rounded up, give 10 columns and 3 rows.
    const TileLayout layout(grid, 41);  // 10 columns of tiles, 3 rows
    // Resetting after Open leaves the header reads out of the count.
    gBytesRead = 0;
    for (int32_t row = 0; row < layout.rows(); ++row) {
        for (int32_t column = 0; column < layout.columns(); ++column) {
            const PixelWindow window = layout.withApron(column, row);
            std::vector<float> heights(size_t(window.width) * size_t(window.depth));
            reader.read(window, heights);
            // The last sample of each window checks that the window read the right place.
            EXPECT_EQ(heights.back(),
                      fixture.bands[0][size_t((window.z + window.depth - 1) * grid.width +
                                              window.x + window.width - 1)]);
        }
    }
    // Each row of tiles reads its strips and those of its apron and fill
    // reach again: well under twice the file; once per column is ten times.
    EXPECT_LT(gBytesRead.load(), 2 * fileBytes) << fileBytes << " bytes in the file";
    // The lower bound shows that the reads really pass through the counting handler.
    EXPECT_GT(gBytesRead.load(), fileBytes / 2);
}

// ---- masks -------------------------------------------------------------------

// A plain at 100 m whose masked samples hold a 600 m cliff: through the
// band's mask they come out as NaN, whether the mask is a per-dataset mask
// inside the file or an alpha band, and whether a whole row or part of one
// is read.
TEST(GdalRaster, MaskedSamplesAreNaN) {
    const GridSize grid{6, 4};
    std::vector<float> heights(size_t(grid.samples()), 100.0f);
    std::vector<uint8_t> valid(size_t(grid.samples()), 255);
    // Indices 8 and 9 are (2, 1) and (3, 1), and 15 is (3, 2).
    for (size_t masked : {size_t(8), size_t(9), size_t(15)}) {
        heights[masked] = 600.0f;
        valid[masked] = 0;
    }
    RasterFixture internalMask{grid.width, grid.depth, {heights}};
    internalMask.mask = valid;
    // The alpha fixture is UInt16, which holds the heights 100 and 600 exactly and gives the alpha
    // band 0 or 65535.
    RasterFixture alpha{grid.width, grid.depth, {heights, {}}, {}, {}, {}, GDT_UInt16};
    for (uint8_t v : valid) {
        alpha.bands[1].push_back(v == 0 ? 0.0f : 65535.0f);
    }
    alpha.lastBandIsAlpha = true;
    const RasterFixture plain{grid.width, grid.depth, {heights}};
    struct Case {
        const char* name;
        const RasterFixture& fixture;
        bool masked;
    };
    for (const Case& c : {Case{"internal mask", internalMask, true}, Case{"alpha", alpha, true},
                          Case{"no mask", plain, false}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so a mask written for one fixture cannot carry over to
        // the next.
        ScratchDir dir;
        WriteRaster(dir.file("dem.tif"), "GTiff", c.fixture);
        auto raster = GdalRaster::Open(dir.file("dem.tif"), RasterRequest{});
        const std::vector<float> read = ReadAll(*raster);
        for (size_t i = 0; i < read.size(); ++i) {
            if (c.masked && valid[i] == 0) {
                EXPECT_TRUE(std::isnan(read[i])) << i;
            } else {
                EXPECT_EQ(read[i], heights[i]) << i;
            }
        }
        std::vector<float> part(3);
        // Row 1 from x 2 is samples 8, 9 and 10: the first two are masked and the last is not.
        raster->readRowPart(1, 2, part);  // samples 8 to 10
        EXPECT_EQ(std::isnan(part[0]), c.masked);
        EXPECT_EQ(std::isnan(part[1]), c.masked);
        EXPECT_EQ(part[2], 100.0f);
    }
}

}  // namespace
}  // namespace gridmesh::tool
