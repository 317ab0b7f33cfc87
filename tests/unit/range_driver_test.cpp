// Initialisation through the exports, and the parallel-for driver against a
// scripted host.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/exports.h"
#include "boundary/range_driver.h"
#include "test_grid.h"
#include "test_host.h"

namespace gridmesh::test {
namespace {

// ---- initialisation -------------------------------------------------------

// The resolver is a plain function, so what it is asked goes to file state.
std::vector<std::string> gAskedNames;
// What Resolve returns for each service name, replaced per test.
HostFunctionTable gResolverAnswers;

// Logs every name asked, in order, and returns the matching entry from gResolverAnswers, or null
// for any other name.
void* Resolve(const char* name) {
    gAskedNames.emplace_back(name);
    const std::string asked = name;
    if (asked == "native_abort") {
        return reinterpret_cast<void*>(gResolverAnswers.nativeAbort);
    }
    if (asked == "Host.Jobs.RangeScheduler::GetWorkStealingRange") {
        return reinterpret_cast<void*>(gResolverAnswers.getWorkStealingRange);
    }
    if (asked == "Host.Jobs.RangeScheduler::PatchViewBounds") {
        return reinterpret_cast<void*>(gResolverAnswers.patchViewBounds);
    }
    if (asked == "Host.Collections.SafetyHandle::CheckReadAccess") {
        return reinterpret_cast<void*>(gResolverAnswers.checkReadAccess);
    }
    if (asked == "Host.Collections.SafetyHandle::CheckWriteAccess") {
        return reinterpret_cast<void*>(gResolverAnswers.checkWriteAccess);
    }
    return nullptr;
}

// The five service names, in the order initialisation is expected to ask for them.
const std::vector<std::string> kServiceNames = {
    "native_abort",
    "Host.Jobs.RangeScheduler::GetWorkStealingRange",
    "Host.Jobs.RangeScheduler::PatchViewBounds",
    "Host.Collections.SafetyHandle::CheckReadAccess",
    "Host.Collections.SafetyHandle::CheckWriteAccess",
};

// Compares the whole table byte for byte, so every entry must match.
bool TableIs(const HostFunctionTable& expected) {
    return std::memcmp(&gHostFunctions, &expected, sizeof expected) == 0;
}

class InitializeTest : public ::testing::Test {
protected:
    // Saves the live table and starts from an empty one. TearDown restores it, so later tests see
    // the host table unchanged.
    void SetUp() override {
        saved_ = gHostFunctions;
        gHostFunctions = HostFunctionTable{};
        gAskedNames.clear();
        gResolverAnswers = TestHost::Table();
    }
    void TearDown() override { gHostFunctions = saved_; }

private:
    HostFunctionTable saved_;
};

// Both exports ask the same five names in the same order and fill the table the same way.
TEST_F(InitializeTest, AsksFiveNamesInOrderAndFillsTable) {
    GridMeshInitialize(&Resolve);
    EXPECT_EQ(gAskedNames, kServiceNames);
    EXPECT_TRUE(TableIs(TestHost::Table()));

    gAskedNames.clear();
    gHostFunctions = HostFunctionTable{};
    GridMeshInitializeExternals(&Resolve);
    EXPECT_EQ(gAskedNames, kServiceNames);
    EXPECT_TRUE(TableIs(TestHost::Table()));
}

// A second host's services: distinct addresses, never called.
int gOtherHostCalls[5];
void OtherCheckRead(void*) { ++gOtherHostCalls[0]; }
void OtherCheckWrite(void*) { ++gOtherHostCalls[1]; }
// Returns nonzero, since the counter is never zero after its increment.
uint8_t OtherGetRange(void*, int32_t, int32_t*, int32_t*) { return ++gOtherHostCalls[2] != 0; }
void OtherPatch(void*, GridMeshJob*, int32_t, int32_t) { ++gOtherHostCalls[3]; }
void OtherAbort(const char*, const char*) { ++gOtherHostCalls[4]; }

TEST_F(InitializeTest, InitialisingAgainOverwritesEveryEntry) {
    GridMeshInitialize(&Resolve);
    // Listed in the table's field order (read check, write check, range, patch, abort), which
    // differs from the order the names are asked.
    gResolverAnswers = HostFunctionTable{&OtherCheckRead, &OtherCheckWrite, &OtherGetRange,
                                         &OtherPatch, &OtherAbort};
    GridMeshInitialize(&Resolve);
    // Two initialisations at five names each, since SetUp cleared the log only once.
    EXPECT_EQ(gAskedNames.size(), 10u);
    EXPECT_TRUE(TableIs(gResolverAnswers));
}

// Neither an empty table nor a filled one is changed, and no name is asked.
TEST_F(InitializeTest, StaticsHaveNoEffect) {
    GridMeshInitializeStatics();
    EXPECT_TRUE(TableIs(HostFunctionTable{}));

    gHostFunctions = TestHost::Table();
    GridMeshInitializeStatics();
    EXPECT_TRUE(TableIs(TestHost::Table()));
    EXPECT_TRUE(gAskedNames.empty());
}

// ---- the driver ------------------------------------------------------------

struct DriverCase {
    const char* name;
    // Range answers handed out in order; every one must be used by the end.
    std::vector<RangeAnswer> script;
    std::vector<std::string> events;
};

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DriverTable : public HostTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverTable, PatchesEveryRangeAndStepsItsIndices) {
    const DriverCase& c = GetParam();
    host.ranges.assign(c.script.begin(), c.script.end());
    GridMeshJob job{};
    int workRanges = 0;
    int patchData = 0;

    // Worker index 3. The step records each index it is given and checks that it receives the same
    // job.
    DriveRanges(&job, &patchData, &workRanges, 3, [&](GridMeshJob* stepJob, int32_t i) {
        EXPECT_EQ(stepJob, &job);
        host.events.push_back("step " + std::to_string(i));
    });

    EXPECT_EQ(host.events, c.events);
    EXPECT_TRUE(host.ranges.empty());
    ASSERT_FALSE(host.rangeRequests.empty());
    // The first request gets begin and end set to zero on entry.
    EXPECT_EQ(host.rangeRequests[0].beginOnEntry, 0);
    EXPECT_EQ(host.rangeRequests[0].endOnEntry, 0);
    for (const RangeRequest& request : host.rangeRequests) {
        EXPECT_EQ(request.workRanges, &workRanges);
        EXPECT_EQ(request.workerIndex, 3);
    }
    for (const PatchCall& patch : host.patches) {
        EXPECT_EQ(patch.rangePatchData, &patchData);
        EXPECT_EQ(patch.job, &job);
    }
}

// A true answer Range(b, e) is patched with begin b and count e - b, then indices b to e - 1 are
// stepped. A false answer ends the loop and its values are ignored. Reversed (7, 4) is patched
// with count -3 and steps nothing. INT32_MAX to INT32_MIN wraps the count to 1, yet no index is
// stepped.
INSTANTIATE_TEST_SUITE_P(
    Scripts, DriverTable,
    ::testing::Values(
        DriverCase{"NoRange", {NoRange()}, {"range"}},
        DriverCase{"FalseAnswerValuesIgnored", {NoRange(0, 5)}, {"range"}},
        DriverCase{"EmptyThenTwo",
                   {Range(0, 0), Range(3, 5), NoRange()},
                   {"range", "patch 0 0", "range", "patch 3 2", "step 3", "step 4", "range"}},
        DriverCase{"Reversed", {Range(7, 4), NoRange()}, {"range", "patch 7 -3", "range"}},
        DriverCase{"CountWraps",
                   {Range(INT32_MAX, INT32_MIN), NoRange()},
                   {"range", "patch 2147483647 1", "range"}},
        DriverCase{"NegativeIndices",
                   {Range(-2, 1), Range(8, 9), NoRange()},
                   {"range", "patch -2 3", "step -2", "step -1", "step 0", "range", "patch 8 1",
                    "step 8", "range"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the entry point -------------------------------------------------------

using EntryPointTest = HostTest;

TEST_F(EntryPointTest, RunsVertexStepOverEveryRange) {
    TestGrid expected(3, 2);
    // Reference output from running every vertex directly.
    expected.RunAll();

    TestGrid grid(3, 2);
    // An empty range, then 3..6 before 0..3: out-of-order ranges must still give output identical
    // to the reference.
    host.ranges = {Range(0, 0), Range(3, 6), Range(0, 3), NoRange()};
    int workRanges = 0;
    int patchData = 0;
    GridMeshExecute(&grid.job, reinterpret_cast<void*>(0xBAD), &patchData, &workRanges, 5);

    EXPECT_EQ(host.events, (std::vector<std::string>{"range", "patch 0 0", "range", "patch 3 3",
                                                     "range", "patch 0 3", "range"}));
    for (const RangeRequest& request : host.rangeRequests) {
        EXPECT_EQ(request.workerIndex, 5);
        EXPECT_EQ(request.workRanges, &workRanges);
    }
    EXPECT_EQ(host.patches[0].job, &grid.job);
    EXPECT_EQ(host.patches[0].rangePatchData, &patchData);
    // Compared byte for byte over all six vertices of the 3 by 2 grid.
    EXPECT_EQ(std::memcmp(grid.vertices.data(), expected.vertices.data(), 6 * sizeof(float3)), 0);
    EXPECT_EQ(std::memcmp(grid.uvs.data(), expected.uvs.data(), 6 * sizeof(float2)), 0);
    EXPECT_EQ(std::memcmp(grid.normals.data(), expected.normals.data(), 6 * sizeof(float3)), 0);
    EXPECT_EQ(grid.triangles, expected.triangles);
}

// Bounds patched for a range are the ones tested from its first access on.
TEST_F(EntryPointTest, PatchedBoundsApplyToTheirRange) {
    TestGrid grid(3, 2);
    // Narrows every view to exactly its patched range, so any access outside the current range
    // would be reported.
    host.onPatch = [](GridMeshJob* job, int32_t begin, int32_t count) {
        for (ArrayView* view : {&job->vertices, &job->uvs, &job->normals}) {
            view->minIndex = begin;
            view->maxIndex = begin + count - 1;
        }
    };
    host.ranges = {Range(0, 2), Range(2, 4), Range(4, 6), NoRange()};
    GridMeshExecute(&grid.job, nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(host.aborts.empty());
    for (int32_t i = 0; i < 6; ++i) {
        // Every normal was written, so each index ran under its own range's bounds without a
        // report.
        EXPECT_FALSE(IsUntouched(grid.normals[i]));
    }
}

// A failed index test ends the call: no further range is asked for, and the
// indices before the failure stay written.
TEST_F(EntryPointTest, ReportEndsTheCall) {
    TestGrid grid(3, 2);
    host.onPatch = [](GridMeshJob* job, int32_t begin, int32_t count) {
        if (begin == 0) {  // only the first range narrows the view
            job->vertices.minIndex = 0;
            job->vertices.maxIndex = count - 1;
        }
    };
    // Only the first patch narrows the vertices view. The second range is still checked against
    // [0...2], so index 3 fails on its first access.
    host.ranges = {Range(0, 3), Range(3, 6), NoRange()};

    auto abort = RunUntilAbort([&] { GridMeshExecute(&grid.job, nullptr, nullptr, nullptr, 1); });

    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message.substr(0, abort->message.find('\n')),
              "Index 3 is out of restricted parallel-for range [0...2] in read-write buffer.");
    EXPECT_EQ(host.events,
              (std::vector<std::string>{"range", "patch 0 3", "range", "patch 3 3", "abort"}));
    for (int32_t i = 0; i < 6; ++i) {
        // Indices 0 to 2 stay written and 3 to 5 stay untouched.
        EXPECT_EQ(IsUntouched(grid.vertices[i]), i >= 3);
    }
    // The NoRange answer is left unused because no further range is asked for.
    EXPECT_EQ(host.ranges.size(), 1u);
}

}  // namespace
}  // namespace gridmesh::test
