// How deep a level tile's skirts hang, from the tile and the raster alone.
//
// A viewer refining by replacement can show a tile at level L beside any
// tile of another level m that does not overlap it. Along a side S of the
// tile inside the raster, that neighbour is finer (m > L, a descendant of
// the tile of level L across S: any finer level can be there) or coarser
// (m < L, only where S lies on the outline of the tile's ancestor at level
// m; elsewhere what lies across S at level m is that ancestor, never shown
// with its descendants); a neighbour of level L shares the border exactly.
// S is a tile border at both levels and triangles never cross tile sides,
// so along S's line the neighbour's surface is a polyline through some of
// level m's samples on the line, within that level's simplification limit
// E_m of the polyline through all of them, I_m(p); so it lies no lower than
// I_m(p) − E_m. The tile's skirt bottom there is its own edge T(p) lowered
// by the depth d, and T(p) − d ≤ I_m(p) − E_m everywhere once
// d ≥ T(p) − I_m(p) + E_m at the breaks of both polylines (between them the
// difference is linear). The side's depth is the largest over its levels.
// Both tiles of a pair hang that deep, so whichever edge stands higher has
// a wall below the other's surface, closing the opening between them seen
// from either side. Sides on the raster's edge and the rims of holes hang
// a lip only.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// The samples one level meshes along one side of a tile, where that
// level's tiles can meet it.
struct LevelSide {
    bool alongZ = false;          // the side is a raster column (x fixed), else a row
    int64_t line = 0;             // that column or row
    std::vector<int64_t> at;      // sample positions along the line, increasing
    std::vector<double> heights;  // scaled as the mesh's; NaN where the raster has none
    double limit = 0.0;           // how far that level's meshes may depart from them
};

struct SkirtPlan {
    int64_t originX = 0, originZ = 0;   // the raster sample at the positions' origin
    double scaleX = 1.0, scaleZ = 1.0;  // position units per raster sample
    double lip = 0.0;                   // the least depth, under every open edge
    std::vector<LevelSide> sides;       // any number per side line, one a level
};

// Adds skirts under every open edge of `tile`: the plan's lip deep, and on
// a side with planned levels as deep as the deepest of them needs (a
// corner the deeper of its two sides). Returns the number of open edges.
// `gridCopy`: the tile is an IndexedCopy of its grid's cells (see
// AddSkirtsToGridCopy).
int64_t AddLevelSkirts(IndexedMesh& tile, const SkirtPlan& plan, bool gridCopy = false);

}  // namespace gridmesh::tool
