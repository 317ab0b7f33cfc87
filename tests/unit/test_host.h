// A scripted stand-in for the host engine, shared by the unit tests.
//
// Installing a TestHost points gridmesh::gHostFunctions at fakes that record
// every call in one event log:
//   native_abort        records (type, message) and throws HostAbort, which is
//                       how the host leaves the library's frames;
//   CheckRead/Write     record the 16 bytes of the handle copy they are given,
//                       then run `onCheck` (which may change state, or throw
//                       HostCheckRefused to refuse the access);
//   GetWorkStealingRange  replays `ranges` (nullopt = no range left);
//   PatchViewBounds     logs (begin, count) and runs `onPatch`.
// The destructor puts the previous table back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "boundary/host_services.h"
#include "mesh/grid_mesh_job.h"
#include "safety/array_view.h"

namespace gridmesh::test {

// Thrown by the fake native_abort.
struct HostAbort {
    std::string type;
    std::string message;
};

// Thrown by a fake check told to refuse the access.
struct HostCheckRefused {};

struct CheckCall {
    bool write;
    const void* address;            // where the library put the copy
    std::array<uint8_t, 16> bytes;  // the copy as the host saw it

    SafetyHandle Handle() const {
        SafetyHandle handle;
        std::memcpy(&handle, bytes.data(), sizeof handle);
        return handle;
    }
};

struct RangeRequest {
    void* workRanges;
    int32_t workerIndex;
    int32_t beginOnEntry;
    int32_t endOnEntry;
};

struct PatchCall {
    void* rangePatchData;
    GridMeshJob* job;
    int32_t begin;
    int32_t count;
};

// A scripted range answer: a range, or "none left". The fake writes begin and
// end either way, so NoRange(b, e) leaves values the library must ignore.
struct RangeAnswer {
    bool hasRange;
    int32_t begin;
    int32_t end;
};

inline RangeAnswer Range(int32_t begin, int32_t end) { return {true, begin, end}; }
inline RangeAnswer NoRange(int32_t scribbleBegin = 0, int32_t scribbleEnd = 0) {
    return {false, scribbleBegin, scribbleEnd};
}

class TestHost {
public:
    TestHost() : saved_(gHostFunctions), previous_(current) {
        current = this;
        gHostFunctions = Table();
    }
    ~TestHost() {
        gHostFunctions = saved_;
        current = previous_;
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // The table a correct initialisation produces.
    static HostFunctionTable Table() {
        return HostFunctionTable{&CheckRead, &CheckWrite, &GetRange, &Patch, &NativeAbort};
    }

    int ReadChecks() const { return Count(false); }
    int WriteChecks() const { return Count(true); }

    // Script and hooks.
    std::deque<RangeAnswer> ranges;
    std::function<void(const CheckCall&)> onCheck;
    std::function<void(GridMeshJob*, int32_t begin, int32_t count)> onPatch;

    // Records.
    std::vector<std::string> events;
    std::vector<HostAbort> aborts;
    std::vector<CheckCall> checks;
    std::vector<RangeRequest> rangeRequests;
    std::vector<PatchCall> patches;

    static inline TestHost* current = nullptr;

    static void NativeAbort(const char* type, const char* message) {
        HostAbort abort{type, message};
        current->aborts.push_back(abort);
        current->events.push_back("abort");
        throw abort;
    }

    static void CheckRead(void* handleCopy) { RecordCheck(false, handleCopy); }
    static void CheckWrite(void* handleCopy) { RecordCheck(true, handleCopy); }

    static uint8_t GetRange(void* workRanges, int32_t workerIndex, int32_t* begin, int32_t* end) {
        current->rangeRequests.push_back({workRanges, workerIndex, *begin, *end});
        current->events.push_back("range");
        if (current->ranges.empty()) {
            ADD_FAILURE() << "range requested after the script ran out";
            return 0;
        }
        const RangeAnswer answer = current->ranges.front();
        current->ranges.pop_front();
        *begin = answer.begin;
        *end = answer.end;
        return answer.hasRange ? 1 : 0;
    }

    static void Patch(void* rangePatchData, GridMeshJob* job, int32_t begin, int32_t count) {
        current->patches.push_back({rangePatchData, job, begin, count});
        current->events.push_back("patch " + std::to_string(begin) + " " + std::to_string(count));
        if (current->onPatch) {
            current->onPatch(job, begin, count);
        }
    }

private:
    static void RecordCheck(bool write, void* handleCopy) {
        CheckCall call{write, handleCopy, {}};
        std::memcpy(call.bytes.data(), handleCopy, call.bytes.size());
        current->checks.push_back(call);
        current->events.push_back(write ? "write-check" : "read-check");
        if (current->onCheck) {
            current->onCheck(call);
        }
    }

    int Count(bool write) const {
        int count = 0;
        for (const CheckCall& call : checks) {
            count += call.write == write ? 1 : 0;
        }
        return count;
    }

    HostFunctionTable saved_;
    TestHost* previous_;
};

// Every test that reaches the library runs with a fresh scripted host.
class HostTest : public ::testing::Test {
protected:
    TestHost host;
};

// Runs `body`; gives back the report if the host was asked to abort.
template <typename Body>
std::optional<HostAbort> RunUntilAbort(Body&& body) {
    try {
        body();
    } catch (const HostAbort& abort) {
        return abort;
    }
    return std::nullopt;
}

inline ArrayView MakeView(void* data, int32_t length, int32_t minIndex, int32_t maxIndex,
                          uint32_t* versionCell, int32_t version = 0, int32_t tag = 0) {
    ArrayView view{};
    view.data = data;
    view.length = length;
    view.minIndex = minIndex;
    view.maxIndex = maxIndex;
    view.safety = SafetyHandle{versionCell, version, tag};
    return view;
}

// Float results are compared by bit pattern, so -0.0 and 0.0 differ; an
// expected NaN matches any NaN.
inline ::testing::AssertionResult SameFloat(float actual, float expected) {
    if (std::isnan(expected)
            ? std::isnan(actual)
            : std::bit_cast<uint32_t>(actual) == std::bit_cast<uint32_t>(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << actual << " (bits 0x" << std::hex << std::bit_cast<uint32_t>(actual)
           << "), want " << expected << " (bits 0x" << std::bit_cast<uint32_t>(expected) << ")";
}

inline ::testing::AssertionResult SameFloat3(float3 actual, float3 expected) {
    for (auto [a, e, name] :
         {std::tuple{actual.x, expected.x, "x"}, std::tuple{actual.y, expected.y, "y"},
          std::tuple{actual.z, expected.z, "z"}}) {
        if (auto result = SameFloat(a, e); !result) {
            return result << " in component " << name;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace gridmesh::test
