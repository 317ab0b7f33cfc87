// A tiled run of the gridmesh command: the pipeline (pipeline.h) once per
// tile, on arrays sized for one tile and reused, each tile's GLB written
// whole or not at all, then the tileset (see tileset_writer.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/height_source.h"
#include "tools/options.h"
#include "tools/outputs/globe_frame.h"
#include "tools/outputs/tileset_writer.h"

namespace gridmesh::tool {

// Meshes the tiles options.tiles selects (every tile without it) into
// options.output/tiles/, skipping those done (a whole GLB and every image
// asked for) with options.resume, then, for a run over every tile, writes
// options.output/tileset.json.
void RunTiled(const Options& options);

// Everything that decides the tiles' bytes, recorded in each of them.
TileStamp StampOfRun(const Options& options, const HeightSource& source, host::Float3 scale);

// The tiles of a grid of columns x rows that --tiles asks for (every tile
// without it); one reaching past them is refused, naming whose tiles
// ("the raster's", "level 2's") and their counts.
TileRange TilesWithin(const std::optional<TileRange>& asked, int64_t columns, int64_t rows,
                      const std::string& whose);

// The frame tiles are placed in (null: the flat local frame), warning on
// stderr of what the user may not expect unless options.quiet.
std::unique_ptr<GlobeFrame> FrameOfTiles(const Options& options, const HeightSource& source);

// `gridmesh tileset DIR`: the tileset of the tiles under DIR. Returns the
// exit status; prints usage or errors itself.
int RunTilesetCommand(int argc, const char* const* argv);

}  // namespace gridmesh::tool
