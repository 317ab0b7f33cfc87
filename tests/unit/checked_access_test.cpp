// Checked element access: the index test, the masked safety test, the handle
// copy handed to the host's checks, and what each outcome lets through.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "safety/array_view.h"
#include "test_host.h"

namespace gridmesh::test {
namespace {

constexpr int32_t kTag = -123456;
constexpr int32_t kUnwritten = -1;

class CheckedAccessTest : public HostTest {
protected:
    CheckedAccessTest() {
        for (int32_t k = 0; k < 8; ++k) {
            elements[k] = 100 + k;
        }
    }

    ArrayView View(int32_t minIndex, int32_t maxIndex, int32_t version = 0) {
        return MakeView(elements.data(), 8, minIndex, maxIndex, &live, version, kTag);
    }

    std::array<int32_t, 8> elements;
    uint32_t live = 0;
};

struct IndexCase {
    int32_t minIndex;
    int32_t maxIndex;
    int32_t index;
    bool passes;
};

void PrintTo(const IndexCase& c, std::ostream* os) {
    *os << "index " << c.index << " bounds [" << c.minIndex << ", " << c.maxIndex << "]";
}

class IndexTestTable : public CheckedAccessTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexTestTable, ReadAndWriteAgreeOnBounds) {
    const IndexCase& c = GetParam();
    const ArrayView view = View(c.minIndex, c.maxIndex);
    const std::string reportStart = "Index " + std::to_string(c.index) + " is out of ";

    int32_t value = kUnwritten;
    auto readAbort = RunUntilAbort([&] { value = CheckedRead<int32_t>(&view, c.index); });
    auto writeAbort = RunUntilAbort([&] { CheckedWrite<int32_t>(&view, c.index, 7); });

    if (c.passes) {
        EXPECT_FALSE(readAbort);
        EXPECT_FALSE(writeAbort);
        EXPECT_EQ(value, 100 + c.index);
        EXPECT_EQ(elements[c.index], 7);
    } else {
        ASSERT_TRUE(readAbort);
        ASSERT_TRUE(writeAbort);
        EXPECT_EQ(readAbort->message.rfind(reportStart, 0), 0u) << readAbort->message;
        EXPECT_EQ(writeAbort->message.rfind(reportStart, 0), 0u) << writeAbort->message;
        EXPECT_EQ(value, kUnwritten);
        for (int32_t k = 0; k < 8; ++k) {
            EXPECT_EQ(elements[k], 100 + k) << "element " << k << " written";
        }
    }
    EXPECT_TRUE(host.checks.empty());
}

INSTANTIATE_TEST_SUITE_P(Bounds, IndexTestTable,
                         ::testing::Values(IndexCase{2, 5, 2, true}, IndexCase{2, 5, 5, true},
                                           IndexCase{2, 5, 1, false}, IndexCase{2, 5, 6, false},
                                           IndexCase{3, 3, 3, true}, IndexCase{5, 2, 2, false},
                                           IndexCase{5, 2, 3, false}, IndexCase{5, 2, 5, false},
                                           IndexCase{0, 7, -1, false}));

// length takes no part in the test: an empty array's bounds reject index 0.
TEST_F(CheckedAccessTest, EmptyViewRejectsIndexZeroThroughItsBounds) {
    ArrayView view = View(0, -1);
    view.length = 0;
    auto abort = RunUntilAbort([&] { CheckedRead<int32_t>(&view, 0); });
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message, "Index 0 is out of range of '0' Length.");

    // And a length that disagrees with the bounds does not stop an access.
    view = View(0, 7);
    view.length = 0;
    EXPECT_EQ(CheckedRead<int32_t>(&view, 7), 107);
}

struct VersionCase {
    int32_t version;
    uint32_t live;
    bool write;
    bool callsHost;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << (c.write ? "write" : "read") << " version " << c.version << " live " << c.live;
}

class SafetyTestTable : public CheckedAccessTest,
                        public ::testing::WithParamInterface<VersionCase> {};

// A host check that returns lets the access go ahead exactly as a pass does.
TEST_P(SafetyTestTable, MaskedLiveWordDecidesWhetherHostChecks) {
    const VersionCase& c = GetParam();
    live = c.live;
    const ArrayView view = View(0, 7, c.version);

    if (c.write) {
        CheckedWrite<int32_t>(&view, 3, 77);
        EXPECT_EQ(elements[3], 77);
    } else {
        EXPECT_EQ(CheckedRead<int32_t>(&view, 3), 103);
    }
    EXPECT_EQ(host.WriteChecks(), c.write && c.callsHost ? 1 : 0);
    EXPECT_EQ(host.ReadChecks(), !c.write && c.callsHost ? 1 : 0);
    EXPECT_EQ(live, c.live);
}

INSTANTIATE_TEST_SUITE_P(Masks, SafetyTestTable,
                         ::testing::Values(
                             // version 8: reads ignore bits 1 and 2, writes bits 0 and 2
                             VersionCase{8, 8, false, false}, VersionCase{8, 10, false, false},
                             VersionCase{8, 12, false, false}, VersionCase{8, 14, false, false},
                             VersionCase{8, 9, false, true}, VersionCase{8, 8, true, false},
                             VersionCase{8, 9, true, false}, VersionCase{8, 12, true, false},
                             VersionCase{8, 13, true, false}, VersionCase{8, 10, true, true},
                             // a version with a masked bit set can never match its kind of access
                             VersionCase{4, 4, false, true}, VersionCase{4, 4, true, true},
                             VersionCase{2, 2, false, true}, VersionCase{2, 2, true, false},
                             VersionCase{1, 1, true, true}, VersionCase{1, 1, false, false},
                             // the high bits take part in the comparison
                             VersionCase{8, 0x80000008u, false, true},
                             VersionCase{8, 0x80000008u, true, true}));

// The host gets a fresh 16-byte copy of the handle: versionCell, version and
// tag as the view holds them, unmasked; reads go to the read check only.
TEST_F(CheckedAccessTest, FailedSafetyTestHandsHostACopyOfTheHandle) {
    live = 0xFFFFFFF0u;
    const ArrayView view = View(0, 7, 9);

    CheckedRead<int32_t>(&view, 1);
    CheckedWrite<int32_t>(&view, 2, 5);

    ASSERT_EQ(host.checks.size(), 2u);
    std::array<uint8_t, 16> expected{};
    const uint32_t* cell = &live;
    const int32_t version = 9;
    std::memcpy(expected.data(), &cell, 8);
    std::memcpy(expected.data() + 8, &version, 4);
    std::memcpy(expected.data() + 12, &kTag, 4);
    for (size_t k = 0; k < 2; ++k) {
        const CheckCall& call = host.checks[k];
        EXPECT_EQ(call.write, k == 1);
        EXPECT_EQ(call.bytes, expected);
        EXPECT_NE(call.address, static_cast<const void*>(&view.safety));
    }
}

TEST_F(CheckedAccessTest, RefusedWriteIsNotMade) {
    const ArrayView view = View(0, 7, 4);
    host.onCheck = [](const CheckCall&) { throw HostCheckRefused{}; };

    EXPECT_THROW(CheckedWrite<int32_t>(&view, 3, 77), HostCheckRefused);
    EXPECT_EQ(elements[3], 103);
    EXPECT_EQ(host.WriteChecks(), 1);
}

TEST_F(CheckedAccessTest, FailingBothTestsReachesOnlyTheReport) {
    const ArrayView view = View(2, 5, 4);
    EXPECT_TRUE(RunUntilAbort([&] { CheckedRead<int32_t>(&view, 6); }));
    EXPECT_TRUE(RunUntilAbort([&] { CheckedWrite<int32_t>(&view, 1, 0); }));
    EXPECT_EQ(host.aborts.size(), 2u);
    EXPECT_TRUE(host.checks.empty());
}

// The view's bounds and the live word are read afresh at every access.
TEST_F(CheckedAccessTest, EveryAccessReadsViewAndLiveWordAgain) {
    ArrayView view = View(0, 7, 0);
    live = 2;  // bit 1: ignored by reads, a mismatch for writes
    host.onCheck = [&](const CheckCall&) { live = 0; };

    EXPECT_EQ(CheckedRead<int32_t>(&view, 0), 100);
    CheckedWrite<int32_t>(&view, 0, 1);  // fails; the host puts the word right
    CheckedWrite<int32_t>(&view, 1, 1);  // passes against the new word
    EXPECT_EQ(host.WriteChecks(), 1);

    host.onCheck = nullptr;
    live = 8;  // a lasting mismatch: one host check per access
    CheckedWrite<int32_t>(&view, 2, 1);
    CheckedWrite<int32_t>(&view, 3, 1);
    EXPECT_EQ(host.WriteChecks(), 3);
    EXPECT_EQ(elements[3], 1);

    view.maxIndex = 2;
    EXPECT_TRUE(RunUntilAbort([&] { CheckedRead<int32_t>(&view, 3); }));
}

}  // namespace
}  // namespace gridmesh::test
