// The row kernels for AVX-512F: the samples sixteen at a time, and the cells
// sixteen at a time. Compiled for AVX-512F alone; call them only where
// DetectInstructionSet found it.
#pragma once

#include "mesh/row_block.h"

namespace gridmesh {

// Samples x0 .. x1-1 of the block (positions, texture coordinates, normals).
void PlaceRowAvx512f(const RowBlock& block);

// The block's cells: six indices each, or six zeros where bit 0 of the
// cell's flag is clear; reads no flag and writes no entry past the block.
// Nothing when the block has no cells.
void WriteRowCellsAvx512f(const RowBlock& block);

}  // namespace gridmesh
