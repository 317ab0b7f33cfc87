// Text append, padding, clipping, the null guards, and the byte primitives.

#include "safety/message_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_host.h"

namespace gridmesh::test {
namespace {

constexpr uint8_t kFree = '#';

// Packs a signed width into the second-lowest byte of the options word, where the rows expect
// AppendText to read it. The cast through uint8_t keeps a negative width as its two's-complement
// byte, so Width(-5) gives 0xFB << 8 = 0xFB00.
constexpr uint32_t Width(int8_t width) {
    return static_cast<uint32_t>(static_cast<uint8_t>(width)) << 8;
}

// Views the string's characters as the unsigned bytes the primitives take. The pointer is only
// valid while the string lives.
const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// One row of the table: the capacity and entry position, the text and options passed in, and the
// exact bytes expected from start on. Every other slot must keep its filler.
struct AppendCase {
    const char* name;
    int32_t capacity;
    int32_t start;  // position on entry
    std::string text;
    uint32_t options;
    std::string written;  // what lands at [start, start + written.size())
};

// Makes a failing row print its name instead of a dump of its fields.
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

using AppendTextTest = HostTest;

class AppendTextTable : public HostTest, public ::testing::WithParamInterface<AppendCase> {};

// The buffer has a few slots past capacity, all pre-filled, so a write at or
// beyond capacity shows.
TEST_P(AppendTextTable, WritesPaddedTextUpToCapacity) {
    const AppendCase& c = GetParam();
    // Eight spare slots past capacity, all holding kFree, so a byte written at or beyond capacity
    // shows up in the comparison below.
    std::vector<uint8_t> buffer(c.capacity + 8, kFree);
    int32_t position = c.start;

    AppendText(buffer.data(), position, c.capacity, Bytes(c.text),
               static_cast<int32_t>(c.text.size()), c.options);

    // Position must advance by exactly the bytes written, so a clipped append leaves it at
    // capacity.
    EXPECT_EQ(position, c.start + static_cast<int32_t>(c.written.size()));
    std::string expected(buffer.size(), kFree);
    expected.replace(c.start, c.written.size(), c.written);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), expected);
    // No row passes a null pointer, so the host must record no abort.
    EXPECT_TRUE(host.aborts.empty());
}

// Traces through the rows: "RightPaddingStopsAtCapacity" has six free slots, taken by "xyz" and
// three of its seven pad spaces. "LeftPaddingFillsBufferNoText" spends both free slots on padding,
// so no letter fits. 0xA5C305FF carries 0x05 in the width byte, so it pads to 5 like Width(5).
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTextTable,
    ::testing::Values(
        AppendCase{"NoOptionsCopiesText", 20, 0, "abc", 0, "abc"},
        AppendCase{"NoOptionsClipsAtCapacity", 5, 0, "abcdefg", 0, "abcde"},
        AppendCase{"PositiveWidthPadsLeft", 20, 0, "abc", Width(5), "  abc"},
        AppendCase{"NegativeWidthPadsRight", 20, 0, "abc", Width(-5), "abc  "},
        AppendCase{"WidthBelowLengthNeverTruncates", 20, 0, "abc", Width(2), "abc"},
        AppendCase{"NegativeWidthBelowLength", 20, 0, "abc", Width(-2), "abc"},
        AppendCase{"EmptyTextPositiveWidth", 20, 0, "", Width(5), "     "},
        AppendCase{"EmptyTextNegativeWidthWritesNothing", 20, 0, "", Width(-5), ""},
        AppendCase{"TextCutAtCapacity", 10, 8, "abcdefg", 0, "ab"},
        AppendCase{"LeftPaddingFillsBufferNoText", 10, 8, "abc", Width(6), "  "},
        AppendCase{"RightPaddingStopsAtCapacity", 10, 4, "xyz", Width(-10), "xyz   "},
        AppendCase{"FullOnEntryWritesNothing", 10, 10, "abc", Width(5), ""},
        AppendCase{"MostNegativeWidth", 200, 0, "ab", Width(-128), "ab" + std::string(126, ' ')},
        AppendCase{"LargestWidth", 200, 0, "ab", Width(127), std::string(125, ' ') + "ab"},
        AppendCase{"OtherOptionBytesIgnored", 20, 0, "abc", 0xFFFF00FFu, "abc"},
        AppendCase{"OtherOptionBytesIgnoredWithWidth", 20, 0, "abc", 0xA5C305FFu, "  abc"},
        AppendCase{"AppendsAtPosition", 20, 3, "abc", Width(-4), "abc "}),
    [](const auto& info) { return std::string(info.param.name); });

// With Width(6) and four characters, two pad spaces are written before the source is used. Slot 2
// is then still filler when the null source is reported.
TEST_F(AppendTextTest, NullSourceIsReportedAfterLeftPadding) {
    std::vector<uint8_t> buffer(20, kFree);
    int32_t position = 0;

    auto abort =
        RunUntilAbort([&] { AppendText(buffer.data(), position, 20, nullptr, 4, Width(6)); });

    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->type, "System.ArgumentNullException");
    EXPECT_EQ(abort->message, "source");
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "  #");
    // The report is made once; the call does not carry on and report again.
    EXPECT_EQ(host.aborts.size(), 1u);
}

// Both pointers are null and three characters are due, and the report names the destination, so
// the destination is tested first.
TEST_F(AppendTextTest, NullDestinationIsTestedBeforeSource) {
    int32_t position = 0;
    auto abort = RunUntilAbort([&] { AppendText(nullptr, position, 10, nullptr, 3, 0); });

    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->type, "System.ArgumentNullException");
    EXPECT_EQ(abort->message, "destination");
}

// The null tests are made only when a character is to be copied.
TEST_F(AppendTextTest, NullTextWithNothingToCopyIsNotReported) {
    std::vector<uint8_t> buffer(12, kFree);

    int32_t position = 0;
    // Zero characters with Width(3) still writes three pad spaces and moves position to 3, and
    // raises no report.
    AppendText(buffer.data(), position, 10, nullptr, 0, Width(3));
    EXPECT_EQ(position, 3);

    position = 10;
    // A position already at capacity leaves no room to copy, so a null source with length 4 goes
    // unreported and position stays put.
    AppendText(buffer.data(), position, 10, nullptr, 4, 0);
    EXPECT_EQ(position, 10);

    AppendText(nullptr, position, 10, nullptr, 4, 0);
    EXPECT_EQ(position, 10);

    EXPECT_TRUE(host.aborts.empty());
    // Only the three pad spaces from the first call landed. Slots 10 and 11, past capacity, keep
    // their filler.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "   #########");
}

TEST(MessageBuffer, ClearZeroesAndFinishTerminatesAFullBuffer) {
    MessageBuffer<59> message;
    // Every byte of the struct, count and characters alike, starts nonzero, so the zeroing shows
    // in each one. The negative position shows that it is reset rather than adjusted.
    std::memset(&message, 0x77, sizeof message);
    int32_t position = -5;

    ClearMessage(message, position);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(message.charCount, 0);
    for (uint8_t c : message.chars) {
        ASSERT_EQ(c, 0);
    }

    const std::string text(70, 'x');
    // Seventy characters into a capacity of 59 are clipped, and position stops at 59.
    AppendText(message.chars, position, message.capacity, Bytes(text), 70, 0);
    ASSERT_EQ(position, 59);
    message.chars[59] = 0x55;  // the finish must write the terminator itself
    FinishMessage(message, position);

    // The final position becomes charCount, and the zero lands at chars[59], one past the last
    // text byte.
    EXPECT_EQ(message.charCount, 59);
    EXPECT_EQ(message.chars[58], 'x');
    EXPECT_EQ(message.chars[59], 0);
}

// Sizes around the 32-byte block, at aligned and odd addresses; the bytes
// around the target must not change.
TEST(BytePrimitives, CopyAndFillTouchExactlyCountBytes) {
    // Every byte outside [offset, offset + count) must still hold this value afterwards.
    constexpr uint8_t kMargin = 0xEE;
    // 31, 32 and 33 straddle one block, 64 and 95 straddle two, and 0 must write nothing. Offsets
    // 1 and 3 make the addresses misaligned.
    for (uint32_t count : {0u, 1u, 31u, 32u, 33u, 64u, 95u, 100u}) {
        for (uint32_t offset : {0u, 1u, 3u}) {
            SCOPED_TRACE("count " + std::to_string(count) + " offset " + std::to_string(offset));
            std::vector<uint8_t> source(count + 8);
            for (size_t k = 0; k < source.size(); ++k) {
                // A pattern where neighbouring bytes differ (1, 8, 15, ... wrapping at 256), so a
                // copy shifted by one byte fails.
                source[k] = static_cast<uint8_t>(k * 7 + 1);
            }

            // Sixteen spare bytes cover the largest offset of 3 plus a margin after the last
            // target byte.
            std::vector<uint8_t> copied(count + 16, kMargin);
            CopyBytes(copied.data() + offset, source.data() + offset, count);
            std::vector<uint8_t> filled(count + 16, kMargin);
            FillBytes(filled.data() + offset, 0x3C, count);

            for (size_t k = 0; k < copied.size(); ++k) {
                const bool inside = k >= offset && k < offset + count;
                ASSERT_EQ(copied[k], inside ? source[k] : kMargin) << "copy byte " << k;
                ASSERT_EQ(filled[k], inside ? 0x3C : kMargin) << "fill byte " << k;
            }
        }
    }
}

TEST(BytePrimitives, StringLengthStopsAtFirstZero) {
    EXPECT_EQ(StringLength(reinterpret_cast<const uint8_t*>("")), 0u);
    EXPECT_EQ(StringLength(reinterpret_cast<const uint8_t*>("a")), 1u);
    // The embedded zero at index 3 ends the count, so the bytes after it are never read.
    EXPECT_EQ(StringLength(reinterpret_cast<const uint8_t*>("abc\0def")), 3u);
    const std::string longText(1000, 'z');
    // std::string keeps a zero after its characters, which is what lets a plain string's bytes be
    // measured here.
    EXPECT_EQ(StringLength(Bytes(longText)), 1000u);
}

}  // namespace
}  // namespace gridmesh::test
