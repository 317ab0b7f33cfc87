// A closed solid for 3D printing: the surface, vertical walls around its
// outline (the grid's edge and every hole's) and a flat bottom.
#pragma once

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// The surface of `mesh` (cell layout or triangle list) closed by walls down
// to `depth` below its lowest vertex and a bottom there. Every edge of the
// result is shared by exactly two triangles (by position), all triangles
// face outwards, and the surface's vertices keep their values. Wall vertices
// get horizontal outward normals, bottom ones (0, -1, 0); both keep the
// texture coordinate of the surface vertex above. Triangles come in
// drawing order: the surface's in the order it is drawn, then the walls',
// then the bottom's in the surface's order. Throws ToolError when
// `depth` is not above 0 or is lost in rounding at the mesh's heights.
IndexedMesh AddSolidBase(const MeshView& mesh, float depth);

// The longer side of the box around the corners of `mesh`'s triangles seen
// from above (its x or z extent): what a print size fits. 0 when no
// triangle is left.
double LongestFootprintSide(const MeshView& mesh);

}  // namespace gridmesh::tool
