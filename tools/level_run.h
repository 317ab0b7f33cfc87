// A tiled run with levels of detail (--levels): every tile of the quadtree
// of level_layout.h meshed from its level's samples, simplified to its
// level's budget (LevelBudget: doubling per level, every level above the
// finest simplified even without --max-error), its error
// measured against the full-resolution raster, skirted, and written as
// tiles/LEVEL/COL_ROW.glb; then the tileset that refines them by
// replacement.
#pragma once

#include <vector>

#include "tools/level_layout.h"
#include "tools/options.h"
#include "tools/outputs/level_tileset.h"

namespace gridmesh::tool {

void RunLevels(const Options& options);

// The tiles across and down of every level of `layout`, root first.
std::vector<LevelSize> LevelSizes(const LevelLayout& layout);

}  // namespace gridmesh::tool
