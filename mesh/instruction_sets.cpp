// Which row kernel this CPU can run, and how large its last-level cache is,
// read from cpuid and xgetbv by the library itself: the compilers'
// CPU-feature helpers need a runtime library, and the job library imports
// nothing.

#include "mesh/instruction_sets.h"

namespace gridmesh {

CpuidResult ReadCpuid(uint32_t leaf, uint32_t subleaf) {
    CpuidResult r;
    __asm__ volatile("cpuid"
                     : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                     : "a"(leaf), "c"(subleaf));
    return r;
}

namespace {

CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) { return ReadCpuid(leaf, subleaf); }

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

// Used when the CPU describes no cache at all: a common size for a server's
// last level, so only large outputs stream.
constexpr uint64_t kAssumedLastLevelCache = uint64_t{32} << 20;

// The largest cache the deterministic cache parameters describe (leaf 4 on
// Intel, 0x8000001D on AMD, the same layout), or 0. Each subleaf is one
// cache until one of type 0.
uint64_t LargestDescribedCache(CpuidReader cpuid, uint32_t leaf) {
    uint64_t largest = 0;
    for (uint32_t subleaf = 0; subleaf < 16; ++subleaf) {
        const CpuidResult cache = cpuid(leaf, subleaf);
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

// AMD's older cache leaf, which its CPUs fill where 0x8000001D is empty
// (virtual machines often pass only it on): the L3 in EDX[31:18], in units
// of 512 KiB, else the L2 in ECX[31:16], in KiB; 0 when neither is given.
uint64_t AmdCacheSizes(CpuidReader cpuid) {
    const CpuidResult sizes = cpuid(0x80000006u, 0);
    const uint64_t level3 = uint64_t{sizes.edx >> 18} << 19;
    const uint64_t level2 = uint64_t{sizes.ecx >> 16} << 10;
    return level3 != 0 ? level3 : level2;
}

// The vendor string of leaf 0 ("AuthenticAMD"): EBX, EDX, ECX.
bool VendorIs(const CpuidResult& leaf0, uint32_t ebx, uint32_t edx, uint32_t ecx) {
    return leaf0.ebx == ebx && leaf0.edx == edx && leaf0.ecx == ecx;
}

}  // namespace

uint64_t LastLevelCacheFrom(CpuidReader cpuid) {
    uint64_t largest = 0;
    if (cpuid(0, 0).eax >= 4) {
        largest = LargestDescribedCache(cpuid, 4);
    }
    const uint32_t extended = cpuid(0x80000000u, 0).eax;
    if (largest == 0 && extended >= 0x8000001Du) {
        largest = LargestDescribedCache(cpuid, 0x8000001Du);
    }
    if (largest == 0 && extended >= 0x80000006u) {
        largest = AmdCacheSizes(cpuid);
    }
    return largest != 0 ? largest : kAssumedLastLevelCache;
}

uint64_t DetectLastLevelCache() { return LastLevelCacheFrom(&ReadCpuid); }

// Non-temporal stores pay where one thread's ordinary stores to lines not
// in the cache are slower than its streaming stores. Measured, one thread
// at 4096^2, memory floors side by side in one process: an Intel Xeon VM
// (AVX-512F) 7.0 ns/sample ordinary against 3.9 streaming, so its kernels
// stream; an AMD EPYC VM (AVX-512F) 2.4 ordinary against 3.1 streaming, so
// AMD's (and Hygon's, the same cores) keep ordinary stores.
bool StreamingPaysFrom(CpuidReader cpuid) {
    const CpuidResult leaf0 = cpuid(0, 0);
    const bool amd = VendorIs(leaf0, 0x68747541u, 0x69746E65u, 0x444D4163u);    // AuthenticAMD
    const bool hygon = VendorIs(leaf0, 0x6F677948u, 0x6E65476Eu, 0x656E6975u);  // HygonGenuine
    return !amd && !hygon;
}

uint64_t StreamingThresholdFor(InstructionSet set, CpuidReader cpuid) {
    if (set < InstructionSet::kAvx2 || !StreamingPaysFrom(cpuid)) {
        return UINT64_MAX;
    }
    return LastLevelCacheFrom(cpuid);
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
        return InstructionSet::kAvx512f;
    }
    if (Bit(extended.ebx, 5)) {
        return InstructionSet::kAvx2;
    }
    return InstructionSet::kSse2;
}

}  // namespace gridmesh
