// The check between the run and the writers: every value the job wrote must
// be one a mesh file can hold.
#pragma once

#include <string_view>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Throws ToolError, naming `source` and the first bad sample (x, z), when a
// position, normal or texture coordinate is infinite or NaN, or a normal is
// zero. Finite heights can still overflow single precision once scaled (a
// position of 1e38 x 10), and steep slopes or a tiny X or Z scale overflow
// the normal's computation; a file written from such values would be
// invalid (glTF bounds of null, "nan" in OBJ text). One pass over the three
// arrays, in blocks, so its cost is that of reading them once.
// `firstSample`: the grid's sample that the arrays' first element is (a band
// of rows checked on its own).
void CheckMeshValues(const MeshView& mesh, std::string_view source, int64_t firstSample = 0);

}  // namespace gridmesh::tool
