// A tiled run of the gridmesh command: the pipeline (pipeline.h) once per
// tile, on arrays sized for one tile and reused, each tile's GLB written
// whole or not at all, then the tileset (see tileset_writer.h).
#pragma once

#include "host/gridmesh_host.h"
#include "tools/height_source.h"
#include "tools/options.h"
#include "tools/outputs/tileset_writer.h"

namespace gridmesh::tool {

// Meshes the tiles options.tiles selects (every tile without it) into
// options.output/tiles/, skipping those done (a whole GLB and every image
// asked for) with options.resume, then, for a run over every tile, writes
// options.output/tileset.json.
void RunTiled(const Options& options);

// Everything that decides the tiles' bytes, recorded in each of them.
TileStamp StampOfRun(const Options& options, const HeightSource& source, host::Float3 scale);

// `gridmesh tileset DIR`: the tileset of the tiles under DIR. Returns the
// exit status; prints usage or errors itself.
int RunTilesetCommand(int argc, const char* const* argv);

}  // namespace gridmesh::tool
