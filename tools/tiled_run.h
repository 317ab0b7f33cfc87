// A tiled run of the gridmesh command: one job run per tile, on arrays sized
// for one tile and reused, each tile's GLB written whole or not at all, then
// the tileset (see tile_layout.h and tileset_writer.h).
#pragma once

#include <optional>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/options.h"

namespace gridmesh::tool {

// What the command has opened for a tiled run.
struct TiledInput {
    HeightmapReader* reader = nullptr;  // null for the built-in terrain
    GridSize grid;
    std::string name;
    const Georeference* georeference = nullptr;
    host::Float3 scale;
};

// Meshes the tiles options.tiles selects (every tile without it) into
// options.output/tiles/, skipping those done (a whole GLB and every image
// asked for) with options.resume, then, for a run over every tile, writes
// options.output/tileset.json.
void RunTiled(const Options& options, const TiledInput& input, const host::JobLibrary& library);

// `gridmesh tileset DIR`: the tileset of the tiles under DIR. Returns the
// exit status; prints usage or errors itself.
int RunTilesetCommand(int argc, const char* const* argv);

}  // namespace gridmesh::tool
