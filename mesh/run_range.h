// The fast path of the job: proven row segments run by unchecked kernels.
//
// A range of job indices is cut at row ends into blocks. Each block is proven
// (safety/block_proof.h) and then written by the row kernels
// ChooseRowKernels picked (mesh/row_kernel_choice.h), with no per-access
// tests; a block whose proof fails runs through VertexStep index by index,
// so its reports, host check calls and partial writes are those of the
// per-access order. A proven block writes the same bits the per-access step
// writes.
#pragma once

#include <cstdint>

#include "mesh/grid_mesh_job.h"

namespace gridmesh {

// Runs the job for indices [begin, end) with the chosen kernels, streamed
// past StreamingThreshold, as the per-index step would run them one after
// another.
void RunRange(const GridMeshJob* job, int32_t begin, int32_t end);

}  // namespace gridmesh
