// `gridmesh info INPUT`: what a run on INPUT would do, without meshing it.
#pragma once

#include <cstdint>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Bytes of the arrays one run holds for a grid: heights, vertices, texture
// coordinates and normals per sample, a flag and six triangle entries per
// cell.
uint64_t RunArrayBytes(GridSize grid);

// Prints the report on stdout (or usage errors on stderr); returns the exit
// status.
int RunInfoCommand(int argc, const char* const* argv);

}  // namespace gridmesh::tool
