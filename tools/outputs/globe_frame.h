// Tiles placed on the Earth: a georeferenced raster's samples moved through
// PROJ to geocentric coordinates (EPSG:4978, WGS 84: metres from the Earth's
// centre, X towards 0° E on the equator, Z towards the north pole), each
// tile's vertices stored relative to the tile's centre so float32 keeps them
// to well under a centimetre, with the region a viewer culls the tile by.
//
// Heights: a raster whose CRS is two-dimensional has its heights taken as
// heights above its datum's ellipsoid (for WGS 84 rasters: ellipsoidal
// heights), in metres after --z-factor. A compound CRS with a vertical datum
// goes through PROJ's own transformation of it; where PROJ knows none better
// than an approximate one (no geoid model installed), heights pass through
// unchanged and caveat() says so.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Which frame a tiled run's vertices are in: the flat local one (x east, y
// up, z south, in mesh units from the raster's first sample) or the globe's.
enum class MeshFrame { Local, Globe };

// The frame a tiled run uses: `asked` (--frame), else the globe for a raster
// with a coordinate system whose units --scale does not override. Throws
// ToolError when the globe is asked for a raster without one.
MeshFrame ChooseFrame(std::optional<MeshFrame> asked, const Georeference* georeference,
                      bool scaleGiven);

class GlobeFrame;

// The globe frame a tiled run places its tiles in, or null for the local
// frame, as ChooseFrame decides; but a raster PROJ cannot place (an
// engineering CRS, say) stays in the local frame unless the globe was
// asked for, with `note` saying why. Throws ToolError when the globe was
// asked for and cannot be had.
std::unique_ptr<GlobeFrame> GlobeFrameFor(std::optional<MeshFrame> asked,
                                          const Georeference* georeference, bool scaleGiven,
                                          std::string& note);

// "globe" or "local", as a tile's stamp records it.
const char* FrameName(MeshFrame frame);

// A 3D Tiles region: longitudes and latitudes in radians, heights above the
// WGS 84 ellipsoid in metres. West may exceed east for a tile across the
// antimeridian.
struct GlobeRegion {
    double west = 0, south = 0, east = 0, north = 0, minHeight = 0, maxHeight = 0;
};

// Where a tile's vertices came from in the raster: the raster sample of the
// vertices' (x, z) = (0, 0), and the job's scale (mesh units per column and
// per row; y, the heights', is not needed).
struct TileSamples {
    int64_t firstColumn = 0, firstRow = 0;
    host::Float3 scale{};
};

struct GlobeTile {
    std::array<double, 3> centre{};  // geocentric, metres: the tile's vertices are relative to it
    GlobeRegion region;
};

// glTF is y-up; 3D Tiles clients turn a glTF (x, y, z) into (x, -z, y). The
// geocentric (X, Y, Z) is therefore stored as (X, Z, -Y).
std::array<double, 3> GltfFromGeocentric(const std::array<double, 3>& p);

// Geocentric coordinates of a point given by longitude and latitude (degrees)
// and height above the WGS 84 ellipsoid (metres), by the closed formula.
std::array<double, 3> GeocentricFromGeodetic(double longitude, double latitude, double height);

class GlobeFrame {
public:
    // Throws ToolError when the georeference has no CRS or PROJ has no
    // transformation from it to geocentric WGS 84.
    explicit GlobeFrame(const Georeference& georeference);
    ~GlobeFrame();
    GlobeFrame(const GlobeFrame&) = delete;
    GlobeFrame& operator=(const GlobeFrame&) = delete;

    // Empty, or why heights or positions are only approximate (PROJ knows
    // only a ballpark transformation for the raster's CRS).
    const std::string& caveat() const { return caveat_; }

    // WGS 84 longitudes and latitudes (degrees) and heights above its
    // ellipsoid (metres) of points given in the raster's CRS (x, y, height
    // in metres), through PROJ, in place. Throws ToolError for a point PROJ
    // cannot move.
    void ToGeodetic(std::span<std::array<double, 3>> points) const;

    // Their geocentric coordinates: ToGeodetic, then the closed formula (the
    // conversion PROJ itself makes from EPSG:4979 to EPSG:4978).
    void ToGeocentric(std::span<std::array<double, 3>> points) const;

    // Moves a tile's vertices (the job's x, y, z: columns and rows times the
    // scale, and the height in metres after --z-factor) to geocentric
    // coordinates relative to the returned centre, in glTF's frame, and turns its normals with
    // them: every normal by one rotation, the one that takes the grid's east, up and south at the
    // tile's middle to their geocentric directions (across a tile 30 km wide the ellipsoid's normal
    // turns by 0.27°, so shading at its edges is off by up to 0.14°).
    GlobeTile PlaceTile(std::span<host::Float3> vertices, std::span<host::Float3> normals,
                        const TileSamples& samples) const;

private:
    struct Projection;
    std::unique_ptr<Projection> projection_;
    Georeference georeference_;
    std::string caveat_;
};

// The extras a tile on the globe carries (a JSON object as text): its region
// and how its coordinates are to be read. The tileset is made from these.
std::string GlobeExtras(const GlobeTile& tile);

}  // namespace gridmesh::tool
