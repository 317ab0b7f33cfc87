// The row kernels a test can force: every instruction set this CPU runs,
// each with ordinary and with streaming stores.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/instruction_sets.h"
#include "mesh/row_kernel_choice.h"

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
        case InstructionSet::kAvx512f:
            return "Avx512f";
    }
    return "Unknown";
}

// An instruction set and whether its blocks stream their outputs.
struct KernelChoice {
    InstructionSet set;
    bool stream;
};

inline std::vector<KernelChoice> SupportedChoices() {
    std::vector<KernelChoice> choices;
    for (InstructionSet set : SupportedSets()) {
        choices.push_back({set, false});
        choices.push_back({set, true});
    }
    return choices;
}

inline std::string ChoiceName(KernelChoice choice) {
    return SetName(choice.set) + (choice.stream ? "Streamed" : "");
}

// Forces a kernel and its stores for the guard's lifetime, also when the
// run throws; then scalar, never streaming.
class ForcedSet {
public:
    explicit ForcedSet(InstructionSet set, bool stream = false) {
        UseInstructionSet(set);
        StreamOutputsAbove(stream ? 0 : UINT64_MAX);
    }
    ~ForcedSet() {
        UseInstructionSet(InstructionSet::kScalar);
        StreamOutputsAbove(UINT64_MAX);
    }
    ForcedSet(const ForcedSet&) = delete;
    ForcedSet& operator=(const ForcedSet&) = delete;
};

}  // namespace gridmesh::test
