// The chosen row kernels: one instruction set and one streaming threshold
// for the whole library, written at initialisation (and by tests) and read
// by every range.

#include "mesh/row_kernel_choice.h"

#include "mesh/row_kernels_avx2.h"
#include "mesh/row_kernels_avx512f.h"
#include "mesh/row_kernels_scalar.h"
#include "mesh/row_kernels_sse2.h"

namespace gridmesh {
namespace {

uint8_t gInstructionSet = static_cast<uint8_t>(InstructionSet::kScalar);
uint64_t gStreamAbove = UINT64_MAX;

}  // namespace

// Before the first entry call. The SSE2 and scalar kernels are slower than
// memory even with ordinary stores, and staging only adds to them; on some
// CPUs ordinary stores are faster past the cache anyway.
void ChooseRowKernels() {
    const InstructionSet set = DetectInstructionSet();
    UseInstructionSet(set);
    StreamOutputsAbove(StreamingThresholdFor(set, &ReadCpuid));
}

void UseInstructionSet(InstructionSet set) {
    __atomic_store_n(&gInstructionSet, static_cast<uint8_t>(set), __ATOMIC_RELAXED);
}

InstructionSet CurrentInstructionSet() {
    return static_cast<InstructionSet>(__atomic_load_n(&gInstructionSet, __ATOMIC_RELAXED));
}

void StreamOutputsAbove(uint64_t outputBytes) {
    __atomic_store_n(&gStreamAbove, outputBytes, __ATOMIC_RELAXED);
}

uint64_t StreamingThreshold() { return __atomic_load_n(&gStreamAbove, __ATOMIC_RELAXED); }

// Every set below AVX-512F writes its cells with SSE2, the baseline.
void PlaceRowWith(const RowBlock& block, InstructionSet set) {
    switch (set) {
        case InstructionSet::kAvx512f:
            PlaceRowAvx512f(block);
            WriteRowCellsAvx512f(block);
            return;
        case InstructionSet::kAvx2:
            PlaceRowAvx2(block);
            break;
        case InstructionSet::kSse2:
            PlaceRowSse2(block);
            break;
        case InstructionSet::kScalar:
            PlaceRowScalar(block, block.x0, block.x1);
            break;
    }
    WriteRowCellsSse2(block);
}

}  // namespace gridmesh
