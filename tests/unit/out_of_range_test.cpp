// The out-of-range report: which message, and its exact bytes.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "safety/array_view.h"
#include "test_host.h"

namespace gridmesh::test {
namespace {

// The paragraph that follows the first line of every restricted-range report. Its length is pinned
// at 211 bytes so the total message size can be checked.
constexpr char kSentence[] =
    "Read-write buffers of a parallel-for job may only read and write the element at the job "
    "index. Use double buffering to avoid race conditions from reading and writing the same "
    "elements in parallel within one job.";
static_assert(sizeof(kSentence) - 1 == 211);

std::string Restricted(const std::string& firstLine) { return firstLine + kSentence; }

struct ReportCase {
    const char* name;
    int32_t length;
    int32_t minIndex;
    int32_t maxIndex;
    int32_t index;
    std::string message;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

using ReportTest = HostTest;

class ReportTable : public HostTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportTable, HandsExactMessageToNativeAbort) {
    const ReportCase& c = GetParam();
    // Zeroed word whose address the view is given; the report is expected not to reach the host's
    // access checks.
    uint32_t live = 0;
    int32_t element = 0;
    const ArrayView view = MakeView(&element, c.length, c.minIndex, c.maxIndex, &live);

    auto abort = RunUntilAbort([&] { ReportOutOfRange(&view, c.index); });

    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->type, "System.IndexOutOfRangeException");
    EXPECT_EQ(abort->message, c.message);
    EXPECT_EQ(host.aborts.size(), 1u);
    // Reporting must not call the host's read or write checks.
    EXPECT_TRUE(host.checks.empty());
}

// The rows fit this rule: the restricted text is used only when the index is below length and the
// bounds differ from [0, length - 1]. So 10 and 12 against length 10 give the plain text despite
// bounds [4...4], while -3 gives the restricted text. An empty array with bounds [0...-1] gives
// the plain text for 0 and -1.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReportTable,
    ::testing::Values(
        ReportCase{"PlainAtLength", 10, 0, 9, 10, "Index 10 is out of range of '10' Length."},
        ReportCase{"PlainNegative", 10, 0, 9, -1, "Index -1 is out of range of '10' Length."},
        ReportCase{"RestrictedAbove", 10, 4, 4, 5,
                   Restricted("Index 5 is out of restricted parallel-for range [4...4] in "
                              "read-write buffer.\n")},
        ReportCase{"RestrictedButAtLength", 10, 4, 4, 10,
                   "Index 10 is out of range of '10' Length."},
        ReportCase{"RestrictedButBeyondLength", 10, 4, 4, 12,
                   "Index 12 is out of range of '10' Length."},
        ReportCase{"RestrictedNegative", 10, 4, 4, -3,
                   Restricted("Index -3 is out of restricted parallel-for range [4...4] in "
                              "read-write buffer.\n")},
        ReportCase{"RestrictedByMaxIndexOnly", 10, 0, 8, 9,
                   Restricted("Index 9 is out of restricted parallel-for range [0...8] in "
                              "read-write buffer.\n")},
        ReportCase{"EmptyArrayIndexZero", 0, 0, -1, 0, "Index 0 is out of range of '0' Length."},
        ReportCase{"EmptyArrayIndexMinusOne", 0, 0, -1, -1,
                   "Index -1 is out of range of '0' Length."},
        ReportCase{"LongestPlain", INT32_MIN, 0, INT32_MAX, INT32_MIN,
                   "Index -2147483648 is out of range of '-2147483648' Length."},
        ReportCase{"LongestRestricted", 10, -2147483647, -1000000000, INT32_MIN,
                   Restricted("Index -2147483648 is out of restricted parallel-for range "
                              "[-2147483647...-1000000000] in read-write buffer.\n")}),
    [](const auto& info) { return std::string(info.param.name); });

// Every number at 11 characters: the first line fills 108 slots of the
// 109-slot buffer and is not cut; the plain message fills 58 of 59.
TEST_F(ReportTest, LongestTextsAreNotCut) {
    uint32_t live = 0;
    // -1999999999, the minimum bound -2147483648 and the maximum bound -1000000000 are 11
    // characters each.
    const ArrayView restricted = MakeView(nullptr, 10, INT32_MIN, -1000000000, &live);
    auto abort = RunUntilAbort([&] { ReportOutOfRange(&restricted, -1999999999); });
    ASSERT_TRUE(abort);
    // The newline at index 107 ends a 108-byte first line, which the 211-byte paragraph follows.
    EXPECT_EQ(abort->message.find('\n'), 107u);
    EXPECT_EQ(abort->message.size(), 108u + 211u);

    // These bounds equal [0, length - 1], so the plain text is chosen. Index and length at 11
    // characters each give 58 characters.
    const ArrayView plain = MakeView(nullptr, -1000000000, 0, -1000000001, &live);
    abort = RunUntilAbort([&] { ReportOutOfRange(&plain, -2000000000); });
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->message, "Index -2000000000 is out of range of '-1000000000' Length.");
    EXPECT_EQ(abort->message.size(), 58u);
}

}  // namespace
}  // namespace gridmesh::test
