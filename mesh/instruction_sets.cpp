// Which row kernel this CPU can run, read from cpuid and xgetbv by the
// library itself: the compilers' CPU-feature helpers need a runtime library,
// and the job library imports nothing.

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

}  // namespace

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
