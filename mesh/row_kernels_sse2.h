// The row kernels for SSE2, the x86-64 baseline, so always there: the
// samples four at a time, and the cells of a row for every set below
// AVX-512F (the scalar set included).
#pragma once

#include "mesh/row_block.h"

namespace gridmesh {

// Samples x0 .. x1-1 of the block (positions, texture coordinates, normals).
void PlaceRowSse2(const RowBlock& block);

// The block's cells: six indices each, or six zeros where bit 0 of the
// cell's flag is clear. Nothing when the block has no cells.
void WriteRowCellsSse2(const RowBlock& block);

}  // namespace gridmesh
