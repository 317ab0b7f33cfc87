// The tileset.json of a tiled run's output folder, made from the tile files
// on disk alone, so that tiles meshed by separate processes (on separate
// machines) join into the same tileset as a single run's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/grid_size.h"

namespace gridmesh::tool {

// Which run a tile belongs to, kept in its GLB's asset.extras.tile: tiles of
// one raster in one tile size go together, tiles of others must not.
struct TileStamp {
    GridSize raster;
    int32_t tileSize = 0;
    bool operator==(const TileStamp&) const = default;
};

// `extras` (a JSON object as text, or empty) with the stamp added as "tile".
std::string StampedExtras(const std::string& extras, const TileStamp& stamp);

// Throws ToolError when a tile under folder/tiles has a stamp other than
// `stamp` (or none): a run must not mix its tiles with another run's.
void RequireOnlyTilesOf(const std::string& folder, const TileStamp& stamp);

// Reads every tiles/COL_ROW.glb under `folder` (its node's translation and
// its positions' bounds) and writes folder/tileset.json, whole or not at
// all: a root holding no content, refined by adding every tile as a child,
// each with a box around its positions and a geometric error of 0 (a tile
// holds the full-resolution mesh). The glTF y-up frame becomes the tileset's
// z-up one: tileset x = east (x), y = north (-z), z = up (y). Tiles are
// listed by row, then column. Returns the number of tiles; throws ToolError
// when there is none, a tile file cannot be read, or the tiles' stamps
// differ.
int64_t WriteTileset(const std::string& folder);

}  // namespace gridmesh::tool
