// The tileset.json of a tiled run's output folder, made from the tile files
// on disk alone, so that tiles meshed by separate processes (on separate
// machines) join into the same tileset as a single run's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/outputs/globe_frame.h"
#include "tools/outputs/hillshade.h"
#include "tools/outputs/normal_map.h"

namespace gridmesh::tool {

// Which run a tile belongs to, kept in its GLB's asset.extras.tile as a
// readable JSON object: everything that decides a tile's bytes and where it
// lies, so that tiles with equal stamps fit together and no others are mixed
// in. Heights themselves are not recorded: a raster without georeference is
// known only by its size.
struct TileStamp {
    GridSize raster;
    int32_t tileSize = 0;
    const Georeference* georeference = nullptr;  // origin, cell size, CRS; null: none
    host::Float3 meshScale{};                    // after --scale and --z-factor
    std::optional<int> band;                     // a GDAL raster's band,
    std::optional<PixelWindow> window;           // and the file's pixels read
    std::optional<float> holesBelow;
    NormalMapConvention normalMapConvention = NormalMapConvention::OpenGl;
    Sun sun;
    MeshFrame frame = MeshFrame::Local;
    std::optional<double> maxError;  // --max-error: every tile simplified to it
};

// `extras` (a JSON object as text, or empty) with the stamp added as "tile".
std::string StampedExtras(const std::string& extras, const TileStamp& stamp);

// `extras` with a simplified tile's measured largest vertical error added
// as "max_error": the tileset gives it as the tile's geometricError.
std::string MeasuredExtras(const std::string& extras, double maxError);

// Throws ToolError when folder/tiles holds a tile with a stamp other than
// `stamp` (or none, naming what differs), one outside the stamp's tile
// layout, or a file with a tile's name that cannot be read as one: a run
// must not mix its tiles with another run's.
void RequireOnlyTilesOf(const std::string& folder, const TileStamp& stamp);

// The JSON chunk of a tile's GLB, its length checked against the file's
// before anything is allocated for it, and whether the file is as long as
// its header says. Throws ToolError naming the file when it is no GLB or
// its JSON cannot be read.
struct GlbJson {
    nlohmann::json document;
    bool whole = false;
};
GlbJson ReadGlbJson(const std::string& path);

// "band 2, not 1; ..." for what differs between two tiles' stamps, or "no
// record of its run" when `found` is none.
std::string StampDifferences(const nlohmann::json& found, const nlohmann::json& expected);

// True when `path` is a GLB exactly as long as its header says: a tile cut
// short (or grown) since it was written is not done.
bool IsWholeTile(const std::string& path);

// Reads every tiles/COL_ROW.glb under `folder` (canonical names only: no
// leading zeros; its node's translation and its positions' bounds) and writes folder/tileset.json,
// whole or not at all: a root holding no content, refined by adding every tile as a child, each
// with a box around its positions and a geometric error of 0 (a tile holds the full-resolution
// mesh). The glTF y-up frame becomes the tileset's z-up one: tileset x = east (x), y = north (-z),
// z = up (y). Tiles on the globe are bounded by the region each carries, the root by their
// union. Tiles are listed by row, then column. Returns the number of tiles; throws ToolError
// when there is none, a tile file cannot be read or is not whole, the
// tiles' stamps differ, or a tile lies outside its stamp's layout.
int64_t WriteTileset(const std::string& folder);

}  // namespace gridmesh::tool
