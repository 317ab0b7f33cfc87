// How deep a level tile's skirts hang, from the tile and the raster alone.
//
// A tile at level L meets a neighbour one level coarser only along a side
// of its parent's outline (inside the parent its neighbours are its
// siblings, whose borders it shares exactly, or their children, whose own
// skirts reach below it). Triangles never cross tile sides, so along that
// side line the neighbour's surface is a polyline through some of the
// coarser level's samples on the line, within that level's simplification
// limit E of the polyline through all of them, I(p); so it lies no lower
// than I(p) − E. The tile's skirt bottom there is its own edge T(p) lowered
// by the depth d, and T(p) − d ≤ I(p) − E everywhere once d ≥ T(p) − I(p) + E
// at the breaks of both polylines (between them the difference is linear).
// That is the side's depth; sides with no coarser neighbour (inside the
// parent, on the raster's edge) and the rims of holes hang a lip only.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// The samples a coarser neighbour meshes along one side of a tile.
struct CoarserSide {
    bool alongZ = false;          // the side is a raster column (x fixed), else a row
    int64_t line = 0;             // that column or row
    std::vector<int64_t> at;      // sample positions along the line, increasing
    std::vector<double> heights;  // scaled as the mesh's; NaN where the raster has none
    double limit = 0.0;           // how far the neighbour's mesh may depart from them
};

struct SkirtPlan {
    int64_t originX = 0, originZ = 0;   // the raster sample at the positions' origin
    double scaleX = 1.0, scaleZ = 1.0;  // position units per raster sample
    double lip = 0.0;                   // the least depth, under every open edge
    std::vector<CoarserSide> sides;
};

// The depth a skirt along `side` needs under the tile's mesh, lip included.
double SideSkirtDepth(const IndexedMesh& tile, const SkirtPlan& plan, const CoarserSide& side);

// Adds skirts under every open edge of `tile`: the plan's lip deep, and as
// deep as SideSkirtDepth on a side with a coarser neighbour (a corner the
// deeper of its two sides). Returns the number of open edges. `gridCopy`:
// the tile is an IndexedCopy of its grid's cells (see AddSkirtsToGridCopy).
int64_t AddLevelSkirts(IndexedMesh& tile, const SkirtPlan& plan, bool gridCopy = false);

}  // namespace gridmesh::tool
