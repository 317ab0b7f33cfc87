// The row kernels a test can force: every instruction set this CPU runs.
#pragma once

#include <string>
#include <vector>

#include "mesh/row_kernels.h"

namespace gridmesh::test {

inline std::vector<InstructionSet> SupportedSets() {
    std::vector<InstructionSet> sets;
    for (int set = 0; set <= static_cast<int>(DetectInstructionSet()); ++set) {
        sets.push_back(static_cast<InstructionSet>(set));
    }
    return sets;
}

inline std::string SetName(InstructionSet set) {
    switch (set) {
        case InstructionSet::kScalar:
            return "Scalar";
        case InstructionSet::kSse2:
            return "Sse2";
        case InstructionSet::kAvx2:
            return "Avx2";
        case InstructionSet::kAvx512:
            return "Avx512";
    }
    return "Unknown";
}

// Forces a kernel for the guard's lifetime, also when the run throws.
class ForcedSet {
public:
    explicit ForcedSet(InstructionSet set) { UseInstructionSet(set); }
    ~ForcedSet() { UseInstructionSet(InstructionSet::kScalar); }
    ForcedSet(const ForcedSet&) = delete;
    ForcedSet& operator=(const ForcedSet&) = delete;
};

}  // namespace gridmesh::test
