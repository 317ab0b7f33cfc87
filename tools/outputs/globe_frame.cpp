/*
 * Places a georeferenced raster's samples on the WGS 84 globe for tiled output. The GlobeFrame
 * constructor opens a PROJ context and builds one transformation from the raster's CRS, made 3D
 * where possible, to EPSG:4979, and records a caveat when PROJ's best usable route is only
 * ballpark. ToGeodetic runs that transformation in place; ToGeocentric and PlaceTile follow it
 * with the closed ellipsoid formula. PlaceTile maps each vertex back to its raster sample,
 * converts the vertices in blocks, stores them relative to the tile's centre in glTF axes, gathers
 * the tile's region, and turns its normals by one rotation taken at the tile's middle. ChooseFrame
 * and GlobeFrameFor decide whether a run uses this frame, and GlobeExtras records the result as
 * JSON.
 */
#include "tools/outputs/globe_frame.h"

#include <proj.h>
#include <proj_experimental.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

using Vector = std::array<double, 3>;

// The WGS 84 semi-major axis in metres and its inverse flattening; GeocentricFromGeodetic derives
// the squared eccentricity from them.
constexpr double kWgs84A = 6378137.0, kWgs84InverseFlattening = 298.257223563;
// Multiplying degrees by this gives radians.
constexpr double kRadian = std::numbers::pi / 180.0;

Vector Minus(const Vector& a, const Vector& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vector Scaled(const Vector& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vector Cross(const Vector& a, const Vector& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vector Normalised(const Vector& a) { return Scaled(a, 1.0 / std::sqrt(Dot(a, a))); }

// The ellipsoid's outward normal at a longitude and latitude in degrees.
Vector UpAt(double longitude, double latitude) {
    // With geodetic latitude, the ellipsoid's normal is exactly this unit vector, so it needs no
    // normalising.
    const double lambda = longitude * kRadian, phi = latitude * kRadian;
    return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

// These deleters let unique_ptr release PROJ contexts and objects on every path out, throws
// included.
struct ContextDeleter {
    void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};
struct ObjectDeleter {
    void operator()(PJ* object) const { proj_destroy(object); }
};
using ContextPtr = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;
using ObjectPtr = std::unique_ptr<PJ, ObjectDeleter>;

// Reads the context's last error number and turns it into PROJ's text for it; the fallback covers
// a null text.
std::string ProjErrorText(PJ_CONTEXT* context) {
    const char* text = proj_context_errno_string(context, proj_context_errno(context));
    return text ? text : "unknown PROJ error";
}

// A two-dimensional CRS made three-dimensional, its heights then
// ellipsoidal; a compound or 3D CRS as it is.
ObjectPtr ThreeDimensional(PJ_CONTEXT* context, ObjectPtr crs) {
    // Only projected and 2D geographic CRSs are promoted; compound, 3D and any other types come
    // back unchanged.
    const PJ_TYPE type = proj_get_type(crs.get());
    if (type != PJ_TYPE_PROJECTED_CRS && type != PJ_TYPE_GEOGRAPHIC_2D_CRS) {
        return crs;
    }
    // If promotion fails, the 2D CRS is kept, so a null result never replaces a usable one.
    ObjectPtr promoted(proj_crs_promote_to_3D(context, nullptr, crs.get()));
    return promoted ? std::move(promoted) : std::move(crs);
}

// The transformation from `from` to `to` with x, y in easting, northing (or
// longitude, latitude) order whatever the CRS's own axis order.
ObjectPtr Transformation(PJ_CONTEXT* context, PJ* from, PJ* to) {
    // No area of interest is given, so PROJ chooses among candidate operations without one.
    const ObjectPtr operation(proj_create_crs_to_crs_from_pj(context, from, to, nullptr, nullptr));
    if (!operation) {
        return nullptr;
    }
    // The normalised operation is a separate object; the original is destroyed when `operation`
    // goes out of scope.
    return ObjectPtr(proj_normalize_for_visualization(context, operation.get()));
}

// True when PROJ's best operation from `from` to `to` is only a ballpark
// one (a datum shift or geoid it has no data for, left out).
bool BestIsBallpark(PJ_CONTEXT* context, PJ* from, PJ* to) {
    PJ_OPERATION_FACTORY_CONTEXT* factory = proj_create_operation_factory_context(context, nullptr);
    if (!factory) {
        return false;
    }
    // Operations that need grids that are not installed are dropped, so the first one left is the
    // best that can actually run; if even that is ballpark, nothing better is available.
    proj_operation_factory_context_set_grid_availability_use(
        context, factory, PROJ_GRID_AVAILABILITY_DISCARD_OPERATION_IF_MISSING_GRID);
    PJ_OBJ_LIST* operations = proj_create_operations(context, from, to, factory);
    bool ballpark = false;
    // A failed query or an empty list leaves `ballpark` false, so no caveat is recorded.
    if (operations && proj_list_get_count(operations) > 0) {
        const ObjectPtr best(proj_list_get(context, operations, 0));
        ballpark = best && proj_coordoperation_has_ballpark_transformation(context, best.get());
    }
    proj_list_destroy(operations);
    proj_operation_factory_context_destroy(factory);
    return ballpark;
}

// Each point is an array of three doubles, so its x, y and z sit 24 bytes apart. PROJ converts all
// points in place with no time coordinate. The caller must pass at least one point, since
// points[0] is read.
void Transform(PJ_CONTEXT* context, PJ* operation, std::span<Vector> points) {
    constexpr size_t kStride = sizeof(Vector);
    // Resets the error number first, so any text read afterwards belongs to this call.
    proj_errno_reset(operation);
    proj_trans_generic(operation, PJ_FWD, &points[0][0], kStride, points.size(), &points[0][1],
                       kStride, points.size(), &points[0][2], kStride, points.size(), nullptr, 0,
                       0);
    // PROJ marks a point it cannot convert with non-finite coordinates, so one such point makes
    // the whole batch fail.
    for (const Vector& p : points) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            throw ToolError("PROJ cannot place a sample on the globe: " + ProjErrorText(context));
        }
    }
}

// The smallest region around points given in degrees and metres, their
// longitudes taken on the side of a reference meridian (the tile's middle)
// so that a tile across the antimeridian stays whole.
class RegionBounds {
public:
    explicit RegionBounds(double referenceLongitude) : reference_(referenceLongitude) {}

    void add(const Vector& geodetic) {
        // std::remainder gives a value in -180..180, so each longitude lands within 180° of the
        // reference. Example: with reference 179 and a sample at -179, remainder(-358, 360) = 2
        // and the longitude becomes 181, which keeps west and east contiguous.
        const double longitude = reference_ + std::remainder(geodetic[0] - reference_, 360.0);
        west_ = std::min(west_, longitude);
        east_ = std::max(east_, longitude);
        south_ = std::min(south_, geodetic[1]);
        north_ = std::max(north_, geodetic[1]);
        lowest_ = std::min(lowest_, geodetic[2]);
        highest_ = std::max(highest_, geodetic[2]);
    }

    // In radians, longitudes back into -180..180: west then exceeds east
    // across the antimeridian.
    GlobeRegion region() const {
        // Continuing the example, an east of 181 becomes -179 while west stays at 178, so west
        // exceeds east.
        return {std::remainder(west_, 360.0) * kRadian,
                south_ * kRadian,
                std::remainder(east_, 360.0) * kRadian,
                north_ * kRadian,
                lowest_,
                highest_};
    }

private:
    static constexpr double kLarge = std::numeric_limits<double>::max();
    double reference_;
    // These extremes start inverted, so the first add() sets all six.
    double west_ = kLarge, east_ = -kLarge, south_ = kLarge, north_ = -kLarge;
    double lowest_ = kLarge, highest_ = -kLarge;
};

// Widens a region so that the triangles between its vertices lie inside it
// too: a straight edge of length L sags L^2 / (8 R) below the ellipsoid's
// curve, and a viewer's sums in float are forgiven by a few centimetres.
void WidenForEdges(GlobeRegion& region, double longestEdge) {
    constexpr double kAngle = 1e-8;  // radians: 6 cm on the ground
    // The WGS 84 semi-minor axis, the ellipsoid's smallest radius, gives the largest sag, which
    // errs towards a wider region.
    constexpr double kMinimumRadius = 6356752.0;
    region.west -= kAngle;
    region.east += kAngle;
    // Latitudes are clamped to the poles; longitudes are not wrapped, so west and east may pass ±π
    // by this margin.
    region.south = std::max(region.south - kAngle, -std::numbers::pi / 2);
    region.north = std::min(region.north + kAngle, std::numbers::pi / 2);
    // A chord lies below the curve, so the sag only lowers the minimum height. Example: a 100 m
    // edge sags 10000 / (8 × 6356752) ≈ 0.0002 m, and the minimum drops by that plus 0.01 m.
    region.minHeight -= longestEdge * longestEdge / (8.0 * kMinimumRadius) + 0.01;
    region.maxHeight += 0.01;
}

}  // namespace

// PROJ types stay inside this file. Members are destroyed in reverse order, so toGeodetic is
// destroyed before the context that made it.
struct GlobeFrame::Projection {
    ContextPtr context;
    ObjectPtr toGeodetic;  // the raster's CRS to WGS 84 longitude, latitude (degrees), height
};

MeshFrame ChooseFrame(std::optional<MeshFrame> asked, const Georeference* georeference,
                      bool scaleGiven) {
    // A CRS counts only when the georeference is present and its WKT is non-empty.
    const bool hasCrs = georeference && !georeference->crsWkt.empty();
    if (asked == MeshFrame::Globe && !hasCrs) {
        throw ToolError(
            "--frame globe needs a raster with a coordinate system (a GeoTIFF, or any raster GDAL "
            "reads with one); use --frame local");
    }
    // Without --frame, the globe is chosen only when there is a CRS and no --scale. Example: a CRS
    // with scaleGiven true gives Local, and an explicit Local is always Local.
    return asked.value_or(hasCrs && !scaleGiven ? MeshFrame::Globe : MeshFrame::Local);
}

std::unique_ptr<GlobeFrame> GlobeFrameFor(std::optional<MeshFrame> asked,
                                          const Georeference* georeference, bool scaleGiven,
                                          std::string& note) {
    // Past this check a CRS is known to exist, because either Globe was asked for and checked or
    // the default required one, so dereferencing `georeference` below is sound.
    if (ChooseFrame(asked, georeference, scaleGiven) == MeshFrame::Local) {
        return nullptr;
    }
    try {
        return std::make_unique<GlobeFrame>(*georeference);
    } catch (const ToolError& error) {
        // An explicit --frame globe fails the run; an automatic choice falls back to local and
        // explains why in `note`.
        if (asked) {
            throw;
        }
        note = std::string(error.what()) + "; the tiles are in the local frame";
        return nullptr;
    }
}

const char* FrameName(MeshFrame frame) { return frame == MeshFrame::Globe ? "globe" : "local"; }

std::array<double, 3> GltfFromGeocentric(const std::array<double, 3>& p) {
    // This is a rotation (determinant +1), so handedness is kept and PlaceTile can pass normals
    // through it as well as positions.
    return {p[0], p[2], -p[1]};
}

std::array<double, 3> GeocentricFromGeodetic(double longitude, double latitude, double height) {
    // n is the prime-vertical radius of curvature. Example: at latitude 0 and longitude 0 with
    // height 0 the result is (6378137, 0, 0); at latitude 90, Z = n(1 − e2) ≈ 6356752.3, the
    // semi-minor axis.
    const double f = 1.0 / kWgs84InverseFlattening, e2 = f * (2.0 - f);
    const double lambda = longitude * kRadian, phi = latitude * kRadian;
    const double n = kWgs84A / std::sqrt(1.0 - e2 * std::sin(phi) * std::sin(phi));
    return {(n + height) * std::cos(phi) * std::cos(lambda),
            (n + height) * std::cos(phi) * std::sin(lambda),
            (n * (1.0 - e2) + height) * std::sin(phi)};
}

GlobeFrame::GlobeFrame(const Georeference& georeference)
    : projection_(std::make_unique<Projection>()), georeference_(georeference) {
    // Checked again here because the constructor can be called without ChooseFrame.
    if (georeference.crsWkt.empty()) {
        throw ToolError("the raster has no coordinate system, so it cannot be put on the globe");
    }
    projection_->context.reset(proj_context_create());
    PJ_CONTEXT* context = projection_->context.get();
    if (!context) {
        throw ToolError("cannot start PROJ");
    }
    // PROJ's own logging is silenced; failures are reported through ProjErrorText in ToolError
    // messages instead.
    proj_log_level(context, PJ_LOG_NONE);
    ObjectPtr raster(proj_create(context, georeference.crsWkt.c_str()));
    if (!raster) {
        throw ToolError("PROJ cannot read the raster's coordinate system: " +
                        ProjErrorText(context));
    }
    // Promotion lets the raster's heights take part in the transformation instead of being
    // dropped.
    raster = ThreeDimensional(context, std::move(raster));
    // If EPSG:4979 cannot be created, toGeodetic stays null and the next check throws.
    const ObjectPtr geodetic(proj_create(context, "EPSG:4979"));
    if (geodetic) {
        projection_->toGeodetic = Transformation(context, raster.get(), geodetic.get());
    }
    if (!projection_->toGeodetic) {
        throw ToolError(
            "PROJ has no transformation from the raster's coordinate system to "
            "WGS 84 (EPSG:4979): " +
            ProjErrorText(context));
    }
    // The caveat is only informative; the ballpark transformation is still the one used.
    if (BestIsBallpark(context, raster.get(), geodetic.get())) {
        caveat_ =
            "PROJ knows only an approximate transformation from the raster's coordinate system "
            "to WGS 84 (a datum shift or geoid model is not installed): positions on the globe "
            "may be off by metres, and heights are taken as they are";
    }
}

// Defined here, where Projection is complete, so unique_ptr can destroy it.
GlobeFrame::~GlobeFrame() = default;

void GlobeFrame::ToGeodetic(std::span<std::array<double, 3>> points) const {
    // Returning early keeps Transform from reading points[0] of an empty span.
    if (points.empty()) {
        return;
    }
    Transform(projection_->context.get(), projection_->toGeodetic.get(), points);
    // A geographic raster reaching past a pole passes through unchanged.
    for (const Vector& p : points) {
        // The test is written negated, so a NaN latitude would also throw.
        if (!(std::fabs(p[1]) <= 90.0)) {
            throw ToolError("a sample lies at latitude " + std::to_string(p[1]) +
                            ", past the pole: it cannot be put on the globe");
        }
    }
}

void GlobeFrame::ToGeocentric(std::span<std::array<double, 3>> points) const {
    ToGeodetic(points);
    for (Vector& p : points) {
        p = GeocentricFromGeodetic(p[0], p[1], p[2]);
    }
}

namespace {

// Lowest and highest column, row and height of a tile's vertices.
struct TileExtent {
    double firstColumn = std::numeric_limits<double>::max(), lastColumn = -firstColumn;
    double firstRow = firstColumn, lastRow = -firstColumn;
    double lowest = firstColumn, highest = -firstColumn;
};

// The raster sample (column, row) a vertex stands for.
std::array<double, 2> SampleOf(const host::Float3& vertex, const TileSamples& samples) {
    // Rounds the mesh offset divided by the per-sample scale to the nearest sample. Example: with
    // scale.x 2, a vertex at x = 10 is column firstColumn + 5. x gives columns and z gives rows.
    return {double(samples.firstColumn + std::llround(double(vertex.x) / samples.scale.x)),
            double(samples.firstRow + std::llround(double(vertex.z) / samples.scale.z))};
}

// The extents are in sample units and raw heights, so their midpoints may fall halfway between
// samples.
TileExtent ExtentOf(std::span<const host::Float3> vertices, const TileSamples& samples) {
    TileExtent e;
    for (const host::Float3& vertex : vertices) {
        const auto [column, row] = SampleOf(vertex, samples);
        e = {std::min(e.firstColumn, column),
             std::max(e.lastColumn, column),
             std::min(e.firstRow, row),
             std::max(e.lastRow, row),
             std::min(e.lowest, double(vertex.y)),
             std::max(e.highest, double(vertex.y))};
    }
    return e;
}

}  // namespace

GlobeTile GlobeFrame::PlaceTile(std::span<host::Float3> vertices, std::span<host::Float3> normals,
                                const TileSamples& samples) const {
    // An empty tile would leave the extent at its inverted starting values, so it is refused.
    if (vertices.empty()) {
        throw ToolError("a tile without vertices cannot be put on the globe");
    }
    const Georeference& geo = georeference_;
    const auto inCrs = [&](double column, double row, double height) {
        // Rows count downward, so Y decreases with the row. Columns and rows may be fractional
        // here, as for the middle and the ±0.5 points.
        return Vector{geo.originX + column * geo.cellX, geo.originY - row * geo.cellZ, height};
    };
    // The centre is the tile's middle sample at the middle of its heights;
    // the grid's east, up and south are taken there, east from the points
    // half a column either side.
    const TileExtent extent = ExtentOf(vertices, samples);
    // Example: columns 0..255 give a middle of 127.5.
    const double middleColumn = (extent.firstColumn + extent.lastColumn) / 2;
    const double middleRow = (extent.firstRow + extent.lastRow) / 2;
    // The centre sits at mid-height, and the two side points sit at height 0; all three go through
    // PROJ in one call.
    std::array<Vector, 3> middle = {
        inCrs(middleColumn, middleRow, (extent.lowest + extent.highest) / 2),
        inCrs(middleColumn - 0.5, middleRow, 0.0), inCrs(middleColumn + 0.5, middleRow, 0.0)};
    ToGeodetic(middle);
    const Vector up = UpAt(middle[0][0], middle[0][1]);
    GlobeTile tile;
    tile.centre = GeocentricFromGeodetic(middle[0][0], middle[0][1], middle[0][2]);
    const Vector alongColumns = Minus(GeocentricFromGeodetic(middle[2][0], middle[2][1], 0.0),
                                      GeocentricFromGeodetic(middle[1][0], middle[1][1], 0.0));
    // This is the direction the columns run, with its component along `up` removed and then
    // normalised, so it is the grid's east, not necessarily true east.
    const Vector east = Normalised(Minus(alongColumns, Scaled(up, Dot(alongColumns, up))));
    // east × up points south, which completes the same x east, y up, z south frame the local mesh
    // uses.
    const Vector south = Cross(east, up);

    // Vertices a block at a time, so that a tile of any size needs only the
    // block's doubles beside its own arrays.
    constexpr size_t kBlock = 16384;
    // The block is reused, so at most kBlock points are allocated whatever the tile's size.
    std::vector<Vector> block;
    // Longitudes are referred to the centre's, so a tile across the antimeridian gets a contiguous
    // range.
    RegionBounds bounds(middle[0][0]);
    for (size_t first = 0; first < vertices.size(); first += kBlock) {
        const std::span<host::Float3> part =
            vertices.subspan(first, std::min(kBlock, vertices.size() - first));
        // Only the last block can be shorter than kBlock.
        block.resize(part.size());
        for (size_t v = 0; v < part.size(); ++v) {
            const auto [column, row] = SampleOf(part[v], samples);
            block[v] = inCrs(column, row, double(part[v].y));
        }
        ToGeodetic(block);
        for (size_t v = 0; v < part.size(); ++v) {
            bounds.add(block[v]);
            const Vector p = GltfFromGeocentric(
                Minus(GeocentricFromGeodetic(block[v][0], block[v][1], block[v][2]), tile.centre));
            // Vertices are overwritten in place, so after PlaceTile they no longer hold grid
            // coordinates.
            part[v] = {float(p[0]), float(p[1]), float(p[2])};
        }
    }
    tile.region = bounds.region();
    // The longest edge is taken as one cell's diagonal in metres. Example: 30 m cells give 42.4 m
    // and a sag of about 0.035 mm.
    WidenForEdges(tile.region, std::hypot(geo.metresX, geo.metresZ));

    for (host::Float3& normal : normals) {
        // A normal's (x, y, z) are weights on east, up and south. Those three are orthonormal, so
        // the result stays unit length before the glTF axis swap.
        const Vector turned =
            GltfFromGeocentric({normal.x * east[0] + normal.y * up[0] + normal.z * south[0],
                                normal.x * east[1] + normal.y * up[1] + normal.z * south[1],
                                normal.x * east[2] + normal.y * up[2] + normal.z * south[2]});
        normal = {float(turned[0]), float(turned[1]), float(turned[2])};
    }
    return tile;
}

std::string GlobeExtras(const GlobeTile& tile) {
    using nlohmann::json;
    const GlobeRegion& r = tile.region;
    // The region is listed as west, south, east, north, minimum height, maximum height, in radians
    // and metres.
    const json record = {
        {"frame", "EPSG:4978"},
        {"axes",
         "glTF y-up: x = geocentric X, y = Z, z = -Y, in metres; the node's translation is the "
         "tile's centre"},
        {"heights", "above the WGS 84 ellipsoid"},
        {"region", {r.west, r.south, r.east, r.north, r.minHeight, r.maxHeight}},
    };
    // The record is nested under "globe" and dumped compactly.
    return json{{"globe", record}}.dump();
}

}  // namespace gridmesh::tool
