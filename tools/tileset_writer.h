// The tileset.json of a tiled run's output folder, made from the tile files
// on disk alone, so that tiles meshed by separate processes (on separate
// machines) join into the same tileset as a single run's.
#pragma once

#include <cstdint>
#include <string>

namespace gridmesh::tool {

// Reads every tiles/COL_ROW.glb under `folder` (its node's translation and
// its positions' bounds) and writes folder/tileset.json, whole or not at
// all: a root holding no content, refined by adding every tile as a child,
// each with a box around its positions and a geometric error of 0 (a tile
// holds the full-resolution mesh). The glTF y-up frame becomes the tileset's
// z-up one: tileset x = east (x), y = north (-z), z = up (y). Tiles are
// listed by row, then column. Returns the number of tiles; throws ToolError
// when there is none or a tile file cannot be read.
int64_t WriteTileset(const std::string& folder);

}  // namespace gridmesh::tool
