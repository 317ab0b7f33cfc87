// A tiled run with levels of detail (--levels): every tile of the quadtree
// of level_layout.h meshed from its level's samples, simplified with an
// error budget that doubles per level when --max-error is given, its error
// measured against the full-resolution raster, skirted, and written as
// tiles/LEVEL/COL_ROW.glb; then the tileset that refines them by
// replacement.
#pragma once

#include "host/gridmesh_host.h"
#include "tools/options.h"
#include "tools/tiled_run.h"

namespace gridmesh::tool {

void RunLevels(const Options& options, const TiledInput& input, const host::JobLibrary& library);

}  // namespace gridmesh::tool
