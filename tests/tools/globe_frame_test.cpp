// Samples on the globe: PROJ's geocentric positions against points worked
// out by hand, a tile's vertices, centre, region and normals, and the frame
// a tiled run chooses.
#include "tools/outputs/globe_frame.h"

#include <gtest/gtest.h>

#include <ogr_spatialref.h>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

constexpr double kA = 6378137.0, kF = 1.0 / 298.257223563;
constexpr double kB = kA * (1.0 - kF);
constexpr double kDegree = std::numbers::pi / 180.0;

void ExpectNear(const std::array<double, 3>& found, const std::array<double, 3>& expected,
                double tolerance) {
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(found[k], expected[k], tolerance) << "axis " << k;
    }
}

// Distance along the WGS 84 meridian from the equator to `latitude`
// (degrees): the integral of a (1 - e^2) / (1 - e^2 sin^2 phi)^1.5, by
// Simpson's rule on 2000 steps (far below a millimetre off).
double MeridianArc(double latitude) {
    const double e2 = kF * (2.0 - kF);
    const auto radius = [&](double phi) {
        const double s = std::sin(phi);
        return kA * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
    };
    const int steps = 2000;
    const double h = latitude * kDegree / steps;
    double sum = radius(0.0) + radius(latitude * kDegree);
    for (int k = 1; k < steps; ++k) {
        sum += (k % 2 ? 4.0 : 2.0) * radius(k * h);
    }
    return sum * h / 3.0;
}

Georeference GeoreferenceIn(const std::string& crs, double originX, double originY, double cell) {
    Georeference geo;
    geo.crsWkt = crs;  // PROJ reads "EPSG:n" as well as WKT
    geo.originX = originX;
    geo.originY = originY;
    geo.cellX = geo.cellZ = cell;
    geo.metresX = geo.metresZ = cell;
    return geo;
}

TEST(GlobeFrame, ClosedFormulaGivesTheEllipsoidsAxes) {
    ExpectNear(GeocentricFromGeodetic(0, 0, 0), {kA, 0, 0}, 1e-6);
    ExpectNear(GeocentricFromGeodetic(90, 0, 100), {0, kA + 100, 0}, 1e-6);
    ExpectNear(GeocentricFromGeodetic(180, 0, 0), {-kA, 0, 0}, 1e-6);
    ExpectNear(GeocentricFromGeodetic(0, 90, 0), {0, 0, kB}, 1e-6);
    ExpectNear(GeocentricFromGeodetic(0, -90, -10), {0, 0, -kB + 10}, 1e-6);
}

// The formula against GDAL's own conversion from EPSG:4979 to EPSG:4978.
TEST(GlobeFrame, ClosedFormulaMatchesGdal) {
    OGRSpatialReference geodetic, geocentric;
    geodetic.importFromEPSG(4979);
    geocentric.importFromEPSG(4978);
    geodetic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&geodetic, &geocentric));
    ASSERT_TRUE(transform);
    for (const std::array<double, 3>& p : std::vector<std::array<double, 3>>{{13.7, 47.0, 1200.0},
                                                                             {-71.3, -33.4, 5.0},
                                                                             {179.99, 89.9, -300.0},
                                                                             {-0.1, 0.2, 8800}}) {
        std::array<double, 3> q = p;
        ASSERT_TRUE(transform->Transform(1, &q[0], &q[1], &q[2]));
        ExpectNear(GeocentricFromGeodetic(p[0], p[1], p[2]), q, 1e-6);
    }
}

// PROJ's transformation from each CRS against points whose geodetic
// position is known without it.
TEST(GlobeFrame, ProjPlacesKnownPoints) {
    struct Case {
        std::string crs;
        std::array<double, 3> input;     // x, y, height in the CRS
        std::array<double, 3> geodetic;  // longitude, latitude, height
    };
    const double k0 = 0.9996;  // UTM's scale on the central meridian
    const std::vector<Case> cases = {
        {"EPSG:4326", {13.7, 47.0, 1200.0}, {13.7, 47.0, 1200.0}},
        {"EPSG:4326", {-179.9, -33.5, -20.0}, {-179.9, -33.5, -20.0}},
        // UTM 33N: the central meridian is 15° E, false easting 500 km.
        {"EPSG:32633", {500000.0, 0.0, 0.0}, {15.0, 0.0, 0.0}},
        {"EPSG:32633", {500000.0, k0 * MeridianArc(45.0), 350.0}, {15.0, 45.0, 350.0}},
        // UTM 33S: false northing 10 000 km.
        {"EPSG:32733", {500000.0, 1e7 - k0 * MeridianArc(30.0), 0.0}, {15.0, -30.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crs + " " + std::to_string(c.input[0]) + ", " + std::to_string(c.input[1]));
        const GlobeFrame frame(GeoreferenceIn(c.crs, 0, 0, 1));
        EXPECT_TRUE(frame.caveat().empty()) << frame.caveat();
        std::vector<std::array<double, 3>> points = {c.input};
        frame.ToGeocentric(points);
        ExpectNear(points[0], GeocentricFromGeodetic(c.geodetic[0], c.geodetic[1], c.geodetic[2]),
                   1e-3);
    }
}

// A tile of 3 x 3 samples of UTM 33N, meshed at 30 m per cell, with its
// first sample at column 10, row 20 of the raster (the vertices' (0, 0) at
// column 8, row 18: an apron of 2) and its middle sample (column 11, row
// 21) on the central meridian at 45° N.
struct TileFixture {
    Georeference geo;
    std::vector<host::Float3> vertices, normals;
    TileSamples samples{8, 18, {30.0f, 1.0f, 30.0f}};

    TileFixture()
        : geo(GeoreferenceIn("EPSG:32633", 500000.0 - 330, 0.9996 * MeridianArc(45.0) + 630, 30)) {
        for (int row = 2; row <= 4; ++row) {
            for (int column = 2; column <= 4; ++column) {
                vertices.push_back({30.0f * column, 1000.0f + 10.0f * row, 30.0f * row});
                normals.push_back({0.0f, 1.0f, 0.0f});
            }
        }
        normals[0] = {1.0f, 0.0f, 0.0f};  // grid east
        normals[1] = {0.0f, 0.0f, 1.0f};  // grid south
        normals[2] = {0.6f, 0.8f, 0.0f};  // tilted east, unit length
    }
    // The raster sample a vertex stands for, in the CRS, with its height.
    std::array<double, 3> SampleOf(size_t v) const {
        const double column = 8 + vertices[v].x / 30.0, row = 18 + vertices[v].z / 30.0;
        return {geo.originX + column * geo.cellX, geo.originY - row * geo.cellZ, vertices[v].y};
    }
};

TEST(GlobeFrame, TileVerticesAreGeocentricAroundTheTilesCentre) {
    TileFixture f;
    std::vector<std::array<double, 3>> expected;
    for (size_t v = 0; v < f.vertices.size(); ++v) {
        expected.push_back(f.SampleOf(v));
    }
    const GlobeFrame frame(f.geo);
    frame.ToGeocentric(expected);
    const GlobeTile tile = frame.PlaceTile(f.vertices, f.normals, f.samples);

    // The centre is the middle sample at the middle of the heights: vertex 4.
    ExpectNear(tile.centre, expected[4], 1e-6);
    for (size_t v = 0; v < f.vertices.size(); ++v) {
        SCOPED_TRACE("vertex " + std::to_string(v));
        const auto p =
            GltfFromGeocentric({expected[v][0] - tile.centre[0], expected[v][1] - tile.centre[1],
                                expected[v][2] - tile.centre[2]});
        ExpectNear({f.vertices[v].x, f.vertices[v].y, f.vertices[v].z}, p, 1e-4);
    }
}

TEST(GlobeFrame, RegionHoldsEveryVertexAndNoMore) {
    TileFixture f;
    const GlobeFrame frame(f.geo);
    const GlobeTile tile = frame.PlaceTile(f.vertices, f.normals, f.samples);
    const GlobeRegion& r = tile.region;
    // Heights 1020 to 1040 m (rows 2 to 4), widened by centimetres only.
    EXPECT_NEAR(r.minHeight, 1020.0, 0.05);
    EXPECT_NEAR(r.maxHeight, 1040.0, 0.05);
    EXPECT_LT(r.minHeight, 1020.0);
    EXPECT_GT(r.maxHeight, 1040.0);
    // 60 m of the grid (60.024 m on the ground, UTM's scale being 0.9996
    // there) across 15° E, 45° N, in radians of the parallel's and the
    // meridian's radii of curvature; widened by 2e-8 radians.
    const double e2 = kF * (2.0 - kF), s2 = std::sin(45 * kDegree) * std::sin(45 * kDegree);
    const double primeVertical = kA / std::sqrt(1.0 - e2 * s2);
    const double meridian = kA * (1.0 - e2) / std::pow(1.0 - e2 * s2, 1.5);
    const double ground = 60.0 / 0.9996;
    EXPECT_NEAR(r.east - r.west, ground / (primeVertical * std::cos(45 * kDegree)), 4e-8);
    EXPECT_NEAR(r.north - r.south, ground / meridian, 4e-8);
    EXPECT_NEAR((r.west + r.east) / 2, 15.0 * kDegree, 1e-8);
    EXPECT_NEAR((r.south + r.north) / 2, 45.0 * kDegree, 1e-8);
}

TEST(GlobeFrame, NormalsTurnWithTheTile) {
    TileFixture f;
    const GlobeFrame frame(f.geo);
    frame.PlaceTile(f.vertices, f.normals, f.samples);
    // Up at 15° E, 45° N (the tile is 0.001° from it), in glTF's frame.
    const double c = std::cos(45 * kDegree);
    const auto up = GltfFromGeocentric(
        {c * std::cos(15 * kDegree), c * std::sin(15 * kDegree), std::sin(45 * kDegree)});
    const auto east = GltfFromGeocentric({-std::sin(15 * kDegree), std::cos(15 * kDegree), 0.0});
    const auto dot = [](host::Float3 a, const std::array<double, 3>& b) {
        return a.x * b[0] + a.y * b[1] + a.z * b[2];
    };
    for (size_t v = 3; v < f.normals.size(); ++v) {
        EXPECT_NEAR(dot(f.normals[v], up), 1.0, 1e-6) << "a flat sample's normal points up";
    }
    // On the central meridian grid east is true east; south is down the
    // meridian, so perpendicular to both.
    EXPECT_NEAR(dot(f.normals[0], east), 1.0, 1e-6);
    EXPECT_NEAR(dot(f.normals[1], east), 0.0, 1e-6);
    EXPECT_NEAR(dot(f.normals[1], up), 0.0, 1e-6);
    EXPECT_LT(f.normals[1].y, 0.0) << "south at 45° N points away from the pole (glTF y)";
    EXPECT_NEAR(dot(f.normals[2], up), 0.8, 1e-6);
    EXPECT_NEAR(dot(f.normals[2], east), 0.6, 1e-6);
}

// Off the central meridian UTM's grid north turns from true north (the
// meridian convergence, about 0.7° at 1° of longitude and 45° N); grid east
// must follow the columns, not the parallel.
TEST(GlobeFrame, GridEastFollowsTheColumnsOffTheCentralMeridian) {
    TileFixture f;
    f.geo.originX -= 79000;  // about 1° west of 15° E
    const GlobeFrame frame(f.geo);
    std::vector<std::array<double, 3>> ends = {f.SampleOf(3), f.SampleOf(5)};
    frame.ToGeocentric(ends);
    const GlobeTile tile = frame.PlaceTile(f.vertices, f.normals, f.samples);
    const auto along = GltfFromGeocentric(
        {ends[1][0] - ends[0][0], ends[1][1] - ends[0][1], ends[1][2] - ends[0][2]});
    const double length = std::hypot(along[0], along[1], along[2]);
    const host::Float3 n = f.normals[0];
    EXPECT_NEAR((n.x * along[0] + n.y * along[1] + n.z * along[2]) / length, 1.0, 1e-6);
    EXPECT_LT(tile.region.east, 14.1 * kDegree);
}

TEST(GlobeFrame, RegionCrossingTheAntimeridianHasWestPastEast) {
    Georeference geo = GeoreferenceIn("EPSG:4326", 179.9995, 10.0, 0.0005);
    geo.metresX = geo.metresZ = 55.0;
    std::vector<host::Float3> vertices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, 1}};
    std::vector<host::Float3> normals(vertices.size(), {0, 1, 0});
    const GlobeTile tile = GlobeFrame(geo).PlaceTile(vertices, normals, {0, 0, {1, 1, 1}});
    EXPECT_NEAR(tile.region.west / kDegree, 179.9995, 1e-6);
    EXPECT_NEAR(tile.region.east / kDegree, -179.9995, 1e-6);
}

TEST(GlobeFrame, RastersPROJCannotPlaceAreRefused) {
    EXPECT_THROW(GlobeFrame(GeoreferenceIn("", 0, 0, 1)), ToolError);
    EXPECT_THROW(GlobeFrame(GeoreferenceIn("not a coordinate system", 0, 0, 1)), ToolError);
    const GlobeFrame frame(GeoreferenceIn("EPSG:4326", 0, 0, 1));
    std::vector<std::array<double, 3>> beyondThePole = {{0.0, 95.0, 0.0}};
    EXPECT_THROW(frame.ToGeocentric(beyondThePole), ToolError);
}

TEST(GlobeFrame, FrameIsTheGlobeForACoordinateSystemUnlessAskedOtherwise) {
    const Georeference placed = GeoreferenceIn("EPSG:32633", 0, 0, 30);
    Georeference unplaced = placed;
    unplaced.crsWkt.clear();
    EXPECT_EQ(ChooseFrame(std::nullopt, &placed, false), MeshFrame::Globe);
    EXPECT_EQ(ChooseFrame(std::nullopt, &placed, true), MeshFrame::Local) << "--scale";
    EXPECT_EQ(ChooseFrame(MeshFrame::Local, &placed, false), MeshFrame::Local);
    EXPECT_EQ(ChooseFrame(std::nullopt, &unplaced, false), MeshFrame::Local);
    EXPECT_EQ(ChooseFrame(std::nullopt, nullptr, false), MeshFrame::Local);
    EXPECT_THROW(ChooseFrame(MeshFrame::Globe, &unplaced, false), ToolError);
    EXPECT_THROW(ChooseFrame(MeshFrame::Globe, nullptr, false), ToolError);
}

// A coordinate system PROJ cannot take to WGS 84 keeps the local frame
// unless the globe is asked for.
TEST(GlobeFrame, RastersPROJCannotPlaceStayLocalUnlessTheGlobeIsAsked) {
    const Georeference engineering = GeoreferenceIn(
        "ENGCRS[\"site\",EDATUM[\"site\"],CS[Cartesian,2],AXIS[\"x\",east,LENGTHUNIT[\"metre\",1]],"
        "AXIS[\"y\",north,LENGTHUNIT[\"metre\",1]]]",
        0, 0, 1);
    std::string note;
    EXPECT_EQ(GlobeFrameFor(std::nullopt, &engineering, false, note), nullptr);
    EXPECT_NE(note.find("the tiles are in the local frame"), std::string::npos) << note;
    EXPECT_THROW(GlobeFrameFor(MeshFrame::Globe, &engineering, false, note), ToolError);
    note.clear();
    const Georeference utm = GeoreferenceIn("EPSG:32633", 0, 0, 30);
    EXPECT_NE(GlobeFrameFor(std::nullopt, &utm, false, note), nullptr);
    EXPECT_EQ(GlobeFrameFor(std::nullopt, &utm, true, note), nullptr);
    EXPECT_EQ(note, "");
}

TEST(GlobeFrame, ExtrasRecordTheRegion) {
    const GlobeTile tile{{1, 2, 3}, {0.1, 0.2, 0.3, 0.4, -5, 50}};
    const auto extras = nlohmann::json::parse(GlobeExtras(tile));
    EXPECT_EQ(extras.at("globe").at("region"),
              nlohmann::json::parse("[0.1, 0.2, 0.3, 0.4, -5.0, 50.0]"));
    EXPECT_EQ(extras.at("globe").at("frame"), "EPSG:4978");
}

}  // namespace
}  // namespace gridmesh::tool
