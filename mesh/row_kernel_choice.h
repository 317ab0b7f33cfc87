// Which row kernels RunRange uses, chosen once at initialisation.
//
// Kernels: scalar (always built), SSE2 (the x86-64 baseline), AVX2 and
// AVX-512F, each in the row_kernels_<set> file named after its instruction
// set. Every kernel makes the per-access step's single-precision operations
// in the same order (no fused multiply-add, true divisions and square
// roots), so whichever is chosen writes the same bits.
#pragma once

#include <cstdint>

#include "mesh/instruction_sets.h"
#include "mesh/row_block.h"

namespace gridmesh {

// The initialisation step: the best kernel DetectInstructionSet finds, and
// streamed outputs above StreamingThresholdFor that kernel. Reads cpuid and
// xgetbv only; calls nothing of the host's.
void ChooseRowKernels();

// Chooses the kernel RunRange uses. ChooseRowKernels passes the detected
// set; tests pass any set the CPU supports. Scalar until chosen.
void UseInstructionSet(InstructionSet set);
InstructionSet CurrentInstructionSet();

// RunRange streams a job's outputs when the whole grid's outputs (32 bytes
// a sample, 24 a cell) are more than `outputBytes`. ChooseRowKernels passes
// StreamingThresholdFor its kernel; tests pass 0 (always) or UINT64_MAX
// (never). Never until chosen.
void StreamOutputsAbove(uint64_t outputBytes);
uint64_t StreamingThreshold();

// Samples, then cells, of a proven block with the kernels of `set`, which
// the CPU must support.
void PlaceRowWith(const RowBlock& block, InstructionSet set);

}  // namespace gridmesh
