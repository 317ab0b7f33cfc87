// Which row kernel this CPU can run, and how large its last-level cache is,
// read from cpuid and xgetbv by the library itself: the compilers'
// CPU-feature helpers need a runtime library, and the job library imports
// nothing.

#include "mesh/row_kernels.h"

namespace gridmesh {
namespace {

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult r;
    __asm__ volatile("cpuid"
                     : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                     : "a"(leaf), "c"(subleaf));
    return r;
}

// The register state the operating system saves (XCR0); only valid when
// cpuid reports OSXSAVE.
uint64_t EnabledRegisterState() {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
    return (static_cast<uint64_t>(high) << 32) | low;
}

bool Bit(uint32_t word, int bit) { return ((word >> bit) & 1u) != 0; }

constexpr uint64_t kSseAvxState = 0x6;   // XMM and YMM registers
constexpr uint64_t kAvx512State = 0xE0;  // opmask, upper ZMM halves, ZMM16-31

// Used when the CPU does not describe its caches: a common size for a
// server's last level, so only large outputs stream.
constexpr uint64_t kAssumedLastLevelCache = uint64_t{32} << 20;

// The largest cache the deterministic cache parameters describe (leaf 4 on
// Intel, 0x8000001D on AMD, the same layout), or 0. Each subleaf is one
// cache until one of type 0.
uint64_t LargestDescribedCache(uint32_t leaf) {
    uint64_t largest = 0;
    for (uint32_t subleaf = 0; subleaf < 16; ++subleaf) {
        const CpuidResult cache = Cpuid(leaf, subleaf);
        if ((cache.eax & 0x1Fu) == 0) {
            break;
        }
        const uint64_t ways = (cache.ebx >> 22) + 1;
        const uint64_t partitions = ((cache.ebx >> 12) & 0x3FFu) + 1;
        const uint64_t lineSize = (cache.ebx & 0xFFFu) + 1;
        const uint64_t sets = uint64_t{cache.ecx} + 1;
        const uint64_t size = ways * partitions * lineSize * sets;
        largest = size > largest ? size : largest;
    }
    return largest;
}

}  // namespace

uint64_t DetectLastLevelCache() {
    uint64_t largest = 0;
    if (Cpuid(0, 0).eax >= 4) {
        largest = LargestDescribedCache(4);
    }
    if (largest == 0 && Cpuid(0x80000000u, 0).eax >= 0x8000001Du) {
        largest = LargestDescribedCache(0x8000001Du);
    }
    return largest != 0 ? largest : kAssumedLastLevelCache;
}

InstructionSet DetectInstructionSet() {
    if (Cpuid(0, 0).eax < 7) {
        return InstructionSet::kSse2;
    }
    const CpuidResult features = Cpuid(1, 0);
    const bool osSavesState = Bit(features.ecx, 27);
    const bool avx = Bit(features.ecx, 28);
    if (!osSavesState || !avx) {
        return InstructionSet::kSse2;
    }
    const uint64_t state = EnabledRegisterState();
    if ((state & kSseAvxState) != kSseAvxState) {
        return InstructionSet::kSse2;
    }
    const CpuidResult extended = Cpuid(7, 0);
    if (Bit(extended.ebx, 16) && (state & kAvx512State) == kAvx512State) {
        return InstructionSet::kAvx512;
    }
    if (Bit(extended.ebx, 5)) {
        return InstructionSet::kAvx2;
    }
    return InstructionSet::kSse2;
}

}  // namespace gridmesh
