// Which row kernels this CPU and its operating system can run, and the
// cache facts that decide whether their outputs are streamed, read from
// cpuid and xgetbv by the library itself.
#pragma once

#include <cstdint>

namespace gridmesh {

// Ordered: a CPU that runs a set runs every set before it.
enum class InstructionSet : uint8_t { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512f = 3 };

// The best kernel this CPU and its operating system support: SSE2 at least
// (the x86-64 baseline), AVX2 and AVX-512F only where the OS saves their
// registers.
InstructionSet DetectInstructionSet();

// cpuid, or a stand-in for it in tests.
struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};
typedef CpuidResult (*CpuidReader)(uint32_t leaf, uint32_t subleaf);
CpuidResult ReadCpuid(uint32_t leaf, uint32_t subleaf);

// The size of the largest cache level: from the deterministic cache leaves
// (4, or AMD's 0x8000001D), else from AMD's 0x80000006 (L3, else L2), else
// a fixed guess.
uint64_t LastLevelCacheFrom(CpuidReader cpuid);
uint64_t DetectLastLevelCache();

// Whether streaming stores beat ordinary ones past the cache on this CPU's
// vendor, as measured (see instruction_sets.cpp): not on AMD or Hygon.
bool StreamingPaysFrom(CpuidReader cpuid);

// What initialisation passes StreamOutputsAbove: the last-level cache size
// with the AVX2 or AVX-512F kernel where streaming pays, else UINT64_MAX.
uint64_t StreamingThresholdFor(InstructionSet set, CpuidReader cpuid);

}  // namespace gridmesh
