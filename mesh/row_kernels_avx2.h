// The row kernel for AVX2: the samples eight at a time. Compiled for AVX2
// alone; call it only where DetectInstructionSet found AVX2 or better.
#pragma once

#include "mesh/row_block.h"

namespace gridmesh {

// Samples x0 .. x1-1 of the block (positions, texture coordinates, normals).
void PlaceRowAvx2(const RowBlock& block);

}  // namespace gridmesh
