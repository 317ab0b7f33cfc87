// The check services' decisions and messages, and the resolver.
#include <gtest/gtest.h>

#include <string>

#include "host/safety_words.h"
#include "host/services.h"

namespace gridmesh::host {
namespace {

// One row of the refusal table: the live word, the version a view carries, the access tried, and
// the reason text expected back. In the rows below, bit 0 of a word means write-only, bit 1
// read-only and bit 2 ask the host, and the rest is the counter.
struct Decision {
    uint32_t live;
    int32_t version;
    Access access;
    const char* reason;  // null: allowed
};

// Test names and failure reports show the case, not its bytes.
void PrintTo(const Decision& d, std::ostream* os) {
    *os << "live" << d.live << "_view" << d.version
        << (d.access == Access::Read ? "_read" : "_write");
}

class RefusalReasonTest : public ::testing::TestWithParam<Decision> {};

TEST_P(RefusalReasonTest, FollowsTheLiveWord) {
    const Decision d = GetParam();
    const char* reason = RefusalReason(d.live, d.version, d.access);
    if (d.reason == nullptr) {
        // Streaming the reason only matters on failure, when it is non-null and shows which
        // refusal came back unexpectedly.
        EXPECT_EQ(reason, nullptr) << reason;
    } else {
        // A null result ends the case here, so the string comparison below only ever sees a
        // returned reason.
        ASSERT_NE(reason, nullptr);
        EXPECT_STREQ(reason, d.reason);
    }
}

constexpr const char* kDisposed = "it was disposed or resized after the job was scheduled";

// Word 18 is counter 16 with bit 1 set, and its write is refused as disposed, not read-only, so
// the counter mismatch is reported ahead of the flags. Word 0 against view 8 shows that an older
// live counter refuses as well as a newer one. The last row has the top bit set, which is negative
// as an int32, and is still allowed.
INSTANTIATE_TEST_SUITE_P(
    Words, RefusalReasonTest,
    ::testing::Values(
        // Same counter, no flags: both allowed (a view issued to ask the host
        // on every access, bit 2, is still allowed; so is bit 2 in the word).
        Decision{8, 8, Access::Read, nullptr}, Decision{8, 8, Access::Write, nullptr},
        Decision{8, 12, Access::Read, nullptr}, Decision{8, 12, Access::Write, nullptr},
        Decision{12, 8, Access::Write, nullptr},
        // Read-only (bit 1) refuses writes only; write-only (bit 0) reads only.
        Decision{10, 8, Access::Write, "it is read-only"}, Decision{10, 8, Access::Read, nullptr},
        Decision{9, 8, Access::Read, "it is write-only"}, Decision{9, 8, Access::Write, nullptr},
        // A newer counter refuses every access of an older view, flags or not.
        Decision{16, 8, Access::Read, kDisposed}, Decision{16, 8, Access::Write, kDisposed},
        Decision{18, 8, Access::Write, kDisposed}, Decision{0, 8, Access::Read, kDisposed},
        Decision{0x80000000u, static_cast<int32_t>(0x80000000u), Access::Write, nullptr}));

// The handle points at the caller's word instead of holding a copy, so a check reads the word as
// it stands at the call.
SafetyHandle HandleOn(uint32_t* live, int32_t version, int32_t tag) { return {live, version, tag}; }

// Calls a check service through the same void(void*) shape that the job library calls it through,
// passing the handle's address, and hands back the JobError it throws. If the check returns, the
// case fails and an empty error is returned, so the caller's expectations fail too instead of
// crashing.
JobError ErrorFrom(void (*check)(void*), SafetyHandle handle) {
    try {
        check(&handle);
    } catch (const JobError& error) {
        return error;
    }
    ADD_FAILURE() << "the check returned";
    return JobError("", "");
}

// Counter 8 on both sides with kNoWrites in the word: only the flag can refuse. The tag picks the
// array name in the message, and what() is the type name, ": ", then the message.
TEST(CheckServices, RefusalRaisesNamingTheArrayAndTheAccess) {
    uint32_t live = 8 | kNoWrites;
    JobError error =
        ErrorFrom(CheckWriteAccess, HandleOn(&live, 8, static_cast<int32_t>(ArrayId::Normals)));
    EXPECT_EQ(error.typeName(), "System.InvalidOperationException");
    EXPECT_EQ(error.message(), "Cannot write to array 'normals': it is read-only.");
    EXPECT_STREQ(
        error.what(),
        "System.InvalidOperationException: Cannot write to array 'normals': it is read-only.");

    live = 16;
    error =
        ErrorFrom(CheckReadAccess, HandleOn(&live, 8, static_cast<int32_t>(ArrayId::QuadFlags)));
    EXPECT_EQ(error.message(),
              "Cannot read from array 'quadFlags': it was disposed or resized after the job was "
              "scheduled.");

    // Tag 99 names no array, and the message calls it 'untagged'.
    error = ErrorFrom(CheckReadAccess, HandleOn(&live, 8, 99));
    EXPECT_EQ(error.message(),
              "Cannot read from array 'untagged': it was disposed or resized after the job was "
              "scheduled.");
}

// The view's version carries kAlwaysAskHost and the word carries kNoWrites, yet the read is
// allowed, so the ask-host bit is not counted as a counter mismatch.
TEST(CheckServices, AllowedAccessReturns) {
    uint32_t live = 8 | kNoWrites;
    SafetyHandle handle = HandleOn(&live, 8 | kAlwaysAskHost, 0);
    EXPECT_NO_THROW(CheckReadAccess(&handle));
    // Clearing the flag in the word is enough for a write through the same handle, because the
    // check reads the word through the pointer.
    live = 8;
    EXPECT_NO_THROW(CheckWriteAccess(&handle));
}

// One bounds case: the policy for quadFlags, that array's length, the job range as begin and
// count, and the bounds expected afterwards.
struct Patch {
    ViewBounds bounds;
    int32_t length;
    int32_t begin;
    int32_t count;
    int32_t minIndex;
    int32_t maxIndex;
};

void PrintTo(const Patch& p, std::ostream* os) {
    *os << (p.bounds == ViewBounds::Whole ? "whole" : "range") << "_length" << p.length << "_begin"
        << p.begin << "_count" << p.count;
}

class PatchViewBoundsTest : public ::testing::TestWithParam<Patch> {};

// Bounds never leave the array, whatever the range: the library trusts them
// to keep its accesses in memory.
TEST_P(PatchViewBoundsTest, SetsBoundsInsideTheArray) {
    const Patch p = GetParam();
    RangePatch patch;
    // Every array starts as Whole, and only quadFlags takes the row's policy, so heights checks
    // the Whole path in every row.
    patch.policy.fill(ViewBounds::Whole);
    patch.policy[static_cast<int>(ArrayId::QuadFlags)] = p.bounds;
    GridMeshJob record{};
    // Both views start with stale bounds (77 here, 2 for heights), so the expectations only pass
    // if the patch replaces them.
    record.quadFlags = {nullptr, p.length, 77, 77, 0, {}, {}};
    record.heights = {nullptr, 5, 2, 2, 0, {}, {}};
    PatchViewBounds(&patch, &record, p.begin, p.count);
    EXPECT_EQ(record.quadFlags.minIndex, p.minIndex);
    EXPECT_EQ(record.quadFlags.maxIndex, p.maxIndex);
    EXPECT_EQ(record.heights.minIndex, 0);  // whole views are reset too
    EXPECT_EQ(record.heights.maxIndex, 4);
}

// JobRange gives begin..begin+count-1 clipped to the array. For begin 8 and count 5 that is 8..12,
// clipped to 9. A begin past the end, or a count of zero or less, leaves min above max, so no
// index passes. The INT_MIN begin comes out as 0..-1. Whole always gives 0..length-1, which is
// 0..-1 for an empty array.
INSTANTIATE_TEST_SUITE_P(
    Ranges, PatchViewBoundsTest,
    ::testing::Values(Patch{ViewBounds::Whole, 10, 3, 2, 0, 9},
                      Patch{ViewBounds::Whole, 0, 3, 2, 0, -1},
                      Patch{ViewBounds::JobRange, 10, 3, 2, 3, 4},
                      Patch{ViewBounds::JobRange, 10, 8, 5, 8, 9},    // clipped at the end
                      Patch{ViewBounds::JobRange, 10, 12, 4, 12, 9},  // beyond: refuses all
                      Patch{ViewBounds::JobRange, 10, 3, 0, 3, 2},    // empty range
                      Patch{ViewBounds::JobRange, 10, 7, -3, 7, 3},
                      Patch{ViewBounds::JobRange, 10, -2147483647 - 1, -5, 0, -1}));

// The message lives in a local buffer that is changed after the catch, so the expected text can
// only match if the error holds its own copy.
TEST(NativeAbortService, RaisesTheNamedTypeWithACopyOfTheMessage) {
    char message[] = "Index 3 is out of range of '2' Length.";
    try {
        NativeAbort("System.IndexOutOfRangeException", message);
    } catch (const JobError& error) {
        message[0] = 'X';  // the library's buffer is gone once the throw leaves it
        EXPECT_EQ(error.typeName(), "System.IndexOutOfRangeException");
        EXPECT_EQ(error.message(), "Index 3 is out of range of '2' Length.");
        return;
    }
    FAIL() << "native_abort returned";
}

// Each of the five full names must resolve to that service's own function, compared as addresses.
TEST(Resolver, ServesTheFiveServicesByTheirFullNames) {
    EXPECT_EQ(ResolveHostService("native_abort"), reinterpret_cast<void*>(&NativeAbort));
    EXPECT_EQ(ResolveHostService("Host.Jobs.RangeScheduler::GetWorkStealingRange"),
              reinterpret_cast<void*>(&GetWorkStealingRange));
    EXPECT_EQ(ResolveHostService("Host.Jobs.RangeScheduler::PatchViewBounds"),
              reinterpret_cast<void*>(&PatchViewBounds));
    EXPECT_EQ(ResolveHostService("Host.Collections.SafetyHandle::CheckReadAccess"),
              reinterpret_cast<void*>(&CheckReadAccess));
    EXPECT_EQ(ResolveHostService("Host.Collections.SafetyHandle::CheckWriteAccess"),
              reinterpret_cast<void*>(&CheckWriteAccess));
}

TEST(Resolver, RemembersTheFirstUnknownNameOfAnInitialisation) {
    EXPECT_EQ(ResolveHostService("native_abort "), nullptr);  // outside one: no record, no crash
    // While this object lives, the resolver records names it cannot serve.
    ServiceRequests requests;
    // A bare method name without its class prefix is unknown: names match whole.
    EXPECT_EQ(ResolveHostService("CheckReadAccess"), nullptr);
    EXPECT_EQ(ResolveHostService(nullptr), nullptr);
    EXPECT_NE(ResolveHostService("native_abort"), nullptr);
    // Neither the null name nor the later known name replaces the first unknown one.
    EXPECT_TRUE(requests.sawUnknownName());
    EXPECT_EQ(requests.unknownName(), "CheckReadAccess");
}

}  // namespace
}  // namespace gridmesh::host
