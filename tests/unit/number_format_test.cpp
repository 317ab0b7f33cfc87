// Integer formatting: the decimal and general routes, padding, clipping and
// rounding, as tables of value, format and expected text.

#include "safety/number_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace gridmesh::test {
namespace {

// The byte every output slot holds before an append, so written slots can be told from untouched
// ones.
constexpr uint8_t kFree = '#';
// A capacity no row's text reaches, so only rows that set their own capacity are clipped.
constexpr int32_t kAmple = 200;

// Every append below writes into a pre-filled buffer with spare slots past
// capacity; the text is what lies before `position`, and nothing may lie
// after it.
class Output {
public:
    // Eight spare slots past capacity, all holding filler, catch any write beyond capacity.
    explicit Output(int32_t capacity) : capacity(capacity), buffer_(capacity + 8, kFree) {}

    uint8_t* chars() { return buffer_.data(); }
    // Fails if any slot from position to the end of the storage no longer holds filler, so a write
    // past the reported position is caught even when position itself is right. It then returns the
    // bytes before position.
    std::string Text() const {
        for (size_t k = static_cast<size_t>(position); k < buffer_.size(); ++k) {
            EXPECT_EQ(buffer_[k], kFree) << "slot " << k << " written beyond position " << position;
        }
        return std::string(buffer_.begin(), buffer_.begin() + position);
    }

    const int32_t capacity;
    // Passed by reference to each append, which advances it past what it wrote.
    int32_t position = 0;

private:
    std::vector<uint8_t> buffer_;
};

// Defaults to width 0, precision 0 and uppercase. In the rows, a positive width pads on the left
// and a negative one on the right, and lowercase 1 gives lowercase hex digits and a lowercase 'e'.
NumberFormat Format(uint8_t kind, int8_t width = 0, uint8_t precision = 0, uint8_t lowercase = 0) {
    return NumberFormat::Make(kind, width, precision, lowercase);
}

struct Int32Case {
    int32_t value;
    NumberFormat format;
    std::string text;
    // Left at kAmple except in the rows that test clipping.
    int32_t capacity = kAmple;
};

// The bits are printed in hex so a failing row shows the packed format.
void PrintTo(const Int32Case& c, std::ostream* os) {
    *os << c.value << " format 0x" << std::hex << c.format.bits << std::dec << " capacity "
        << c.capacity;
}

class AppendInt32Table : public ::testing::TestWithParam<Int32Case> {};

TEST_P(AppendInt32Table, WritesExpectedText) {
    const Int32Case& c = GetParam();
    Output out(c.capacity);
    AppendInt32(out.chars(), out.position, out.capacity, c.value, c.format);
    EXPECT_EQ(out.Text(), c.text);
}

// Precision on Decimal and Hexadecimal is a minimum digit count. Zeros are added after the sign
// ("-00042"), and width pads the whole result. Hexadecimal shows -1 as its 32-bit pattern FFFFFFFF
// with no sign. Precision never cuts digits: 123 at precision 2 stays "+123".
INSTANTIATE_TEST_SUITE_P(Decimal, AppendInt32Table,
                         ::testing::Values(Int32Case{0, Format(General), "0"},
                                           Int32Case{-5, Format(General), "-5"},
                                           Int32Case{2147483647, Format(General), "2147483647"},
                                           Int32Case{INT32_MIN, Format(General), "-2147483648"},
                                           Int32Case{-1, Format(Hexadecimal), "FFFFFFFF"},
                                           Int32Case{-1, Format(Hexadecimal, 0, 0, 1), "ffffffff"},
                                           Int32Case{255, Format(Hexadecimal, 0, 4), "00FF"},
                                           Int32Case{-1, Format(Hexadecimal, 0, 10), "00FFFFFFFF"},
                                           Int32Case{5, Format(DecimalForcedSign), "+5"},
                                           Int32Case{-5, Format(DecimalForcedSign), "-5"},
                                           Int32Case{0, Format(DecimalForcedSign), "+0"},
                                           Int32Case{7, Format(DecimalForcedSign, 0, 2), "+07"},
                                           Int32Case{-7, Format(DecimalForcedSign, 0, 3), "-007"},
                                           Int32Case{123, Format(DecimalForcedSign, 0, 2), "+123"},
                                           Int32Case{5, Format(DecimalForcedSign, 3), " +5"},
                                           Int32Case{-42, Format(Decimal, 0, 5), "-00042"},
                                           Int32Case{-42, Format(Decimal, 9, 5), "   -00042"},
                                           Int32Case{-42, Format(Decimal, -9, 5), "-00042   "},
                                           Int32Case{42, Format(General, 5), "   42"},
                                           Int32Case{42, Format(General, -5), "42   "}));

// Precision here is a count of significant digits, rounded half up on the first dropped digit:
// 12355 at 3 keeps 123, drops 5 and gives 1.24E+04. The text is positional while the decimal
// exponent is below the precision: 100 at 3 has exponent 2 and prints "100", but 1000 at 3 has
// exponent 3 and prints "1E+03". Trailing zeros are trimmed. The rows for kinds 4 and 5 expect the
// text General gives.
INSTANTIATE_TEST_SUITE_P(
    General, AppendInt32Table,
    ::testing::Values(Int32Case{12345, Format(General, 0, 2), "1.2E+04"},
                      Int32Case{12345, Format(General, 0, 2, 1), "1.2e+04"},
                      Int32Case{12345, Format(General, 0, 3), "1.23E+04"},
                      Int32Case{12345, Format(General, 0, 4), "1.235E+04"},
                      Int32Case{12355, Format(General, 0, 3), "1.24E+04"},
                      Int32Case{99999, Format(General, 0, 2), "1E+05"},
                      Int32Case{95, Format(General, 0, 1), "1E+02"},
                      Int32Case{94, Format(General, 0, 1), "9E+01"},
                      Int32Case{10, Format(General, 0, 1), "1E+01"},
                      Int32Case{150, Format(General, 0, 2), "1.5E+02"},
                      Int32Case{100, Format(General, 0, 3), "100"},
                      Int32Case{1000, Format(General, 0, 3), "1E+03"},
                      Int32Case{1995, Format(General, 0, 3), "2E+03"},
                      Int32Case{5, Format(General, 0, 5), "5"},
                      Int32Case{0, Format(General, 0, 1), "0"},
                      Int32Case{-12345, Format(General, 0, 2), "-1.2E+04"},
                      Int32Case{-99, Format(General, -8, 1), "-1E+02  "},
                      Int32Case{INT32_MIN, Format(General, 0, 3), "-2.15E+09"},
                      Int32Case{123456789, Format(General, 0, 9), "123456789"},
                      Int32Case{1234567890, Format(General, 0, 9), "1.23456789E+09"},
                      Int32Case{12345, Format(General, 10, 2), "   1.2E+04"},
                      Int32Case{12300, Format(4), "12300"}, Int32Case{0, Format(4), "0"},
                      Int32Case{-3, Format(4), "-3"}, Int32Case{120, Format(5, 0, 2), "1.2E+02"}));

// A full buffer cuts the padded text where it fills; padding that fills it
// leaves no room for any digit.
INSTANTIATE_TEST_SUITE_P(Capacity, AppendInt32Table,
                         ::testing::Values(Int32Case{10, Format(General, 127),
                                                     std::string(110, ' '), 110},
                                           Int32Case{12345, Format(General, 8), "   12", 5},
                                           Int32Case{-123456, Format(General), "-1234", 5},
                                           Int32Case{12345, Format(General, 0, 2), "1.2E+", 5},
                                           Int32Case{12345, Format(General, 0, 2), "1.2E", 4},
                                           Int32Case{12345, Format(General, 10, 2), "   1.", 5},
                                           Int32Case{12345, Format(General, 10, 2), "   ", 3},
                                           Int32Case{7, Format(DecimalForcedSign, 0, 3), "+0", 2}));

// Position 3 in a capacity of 8 leaves five slots, so "-98765" loses its last digit and position
// ends at capacity. The second append, made with the buffer full, writes nothing.
TEST(AppendInt32, AppendsAtPositionAndStopsAtCapacity) {
    Output out(8);
    out.position = 3;
    AppendInt32(out.chars(), out.position, out.capacity, -98765, Format(General));
    EXPECT_EQ(out.position, 8);
    EXPECT_EQ(out.Text().substr(3), "-9876");

    AppendInt32(out.chars(), out.position, out.capacity, 1, Format(General));
    EXPECT_EQ(out.position, 8);
}

// The 64-bit routes take kind, width, precision and lowercase as separate arguments. Unlike the
// 32-bit hex rows, signed hex here prints a minus and the magnitude: -255 gives "-FF". INT64_MIN,
// whose magnitude has no positive int64, still prints in full.
TEST(AppendInt64, ValuesBeyondThirtyTwoBits) {
    Output signedHex(kAmple);
    AppendInt64(signedHex.chars(), signedHex.position, signedHex.capacity, -255, Hexadecimal, 0, 0,
                0);
    EXPECT_EQ(signedHex.Text(), "-FF");

    Output mostNegative(kAmple);
    AppendInt64(mostNegative.chars(), mostNegative.position, mostNegative.capacity, INT64_MIN,
                Decimal, 0, 0, 0);
    EXPECT_EQ(mostNegative.Text(), "-9223372036854775808");

    Output largest(kAmple);
    AppendUInt64(largest.chars(), largest.position, largest.capacity, UINT64_MAX, Decimal, 0, 0, 0);
    EXPECT_EQ(largest.Text(), "18446744073709551615");

    Output largestHex(kAmple);
    AppendUInt64(largestHex.chars(), largestHex.position, largestHex.capacity, UINT64_MAX,
                 Hexadecimal, 0, 0, 1);
    EXPECT_EQ(largestHex.Text(), "ffffffffffffffff");
}

// Records handed straight to AppendDigits; kind General, precision 0 and
// significantDigits 0 (so N is digitCount) unless a row says otherwise.
struct DigitsCase {
    const char* name;
    std::string digits;
    // In these rows, kind 1 cuts digits past the limit and kind 2 rounds them: "15" at limit 1
    // gives "1" with kind 1 and "2" with kind 2.
    int32_t numberKind;
    // The record's value is 0.d1d2... times ten to this power. "1234" with exponent 0 reads
    // 0.1234, and with exponent 4 it reads 1234.
    int32_t decimalExponent;
    bool negative;
    std::string text;
    // AppendDigits trims and rounds the record in place, so the digits, count and exponent are all
    // checked after the call.
    std::string digitsAfter;  // the record after the append
    int32_t exponentAfter;
    uint8_t kind = General;
    int32_t significantDigits = 0;
    uint8_t precision = 0;
};

void PrintTo(const DigitsCase& c, std::ostream* os) { *os << c.name; }

class AppendDigitsTable : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(AppendDigitsTable, WritesAndRoundsRecord) {
    const DigitsCase& c = GetParam();
    // The digits are copied into zero-terminated storage the append may rewrite. Reading it back
    // as a C string also checks that the trimmed digits end with a zero.
    std::vector<uint8_t> storage(c.digits.begin(), c.digits.end());
    storage.push_back(0);
    DigitRecord record{storage.data(), c.numberKind, static_cast<int32_t>(c.digits.size()),
                       c.decimalExponent, static_cast<uint8_t>(c.negative ? 1 : 0)};

    Output out(kAmple);
    // Width 0 and lowercase 0. The limit is significantDigits, with precision passed alongside.
    AppendDigits(out.chars(), out.position, out.capacity, record, c.significantDigits, c.kind, 0,
                 c.precision, 0);

    EXPECT_EQ(out.Text(), c.text);
    EXPECT_EQ(reinterpret_cast<const char*>(record.digits), c.digitsAfter);
    EXPECT_EQ(record.digitCount, static_cast<int32_t>(c.digitsAfter.size()));
    EXPECT_EQ(record.decimalExponent, c.exponentAfter);
    EXPECT_EQ(record.isNegative, c.negative ? 1 : 0);
}

// Traces: "1234" at exponent -3 has scientific exponent -4 and prints "0.0001234", while -4 gives
// -5 and "1.234E-05". "9951" at limit 2 rounds 99|5 up to 100, trims to "1" and raises the
// exponent to 4. In "1249" only the first dropped digit, 4, counts, so it stays "12". Exponents
// beyond two digits print with three ("E-201").
INSTANTIATE_TEST_SUITE_P(
    Records, AppendDigitsTable,
    ::testing::Values(
        DigitsCase{"FractionOnly", "1234", 1, 0, false, "0.1234", "1234", 0},
        DigitsCase{"SmallestPositional", "1234", 1, -3, false, "0.0001234", "1234", -3},
        DigitsCase{"LargestNegativeExponent", "1234", 1, -4, false, "1.234E-05", "1234", -4},
        DigitsCase{"IntegerAtLimit", "1234", 1, 4, false, "1234", "1234", 4},
        DigitsCase{"BeyondLimit", "1234", 1, 5, false, "1.234E+04", "1234", 5},
        DigitsCase{"BeyondLimitNegative", "1234", 1, 5, true, "-1.234E+04", "1234", 5},
        DigitsCase{"FractionNegative", "1234", 1, 0, true, "-0.1234", "1234", 0},
        DigitsCase{"PointInside", "1234", 2, 2, false, "12.34", "1234", 2},
        DigitsCase{"TrailingZerosTrimmed", "1200", 1, 2, false, "12", "12", 2},
        DigitsCase{"AllZerosTrimmedAway", "000", 1, 5, true, "-0", "", 0},
        DigitsCase{"ThreeDigitExponent", "5", 1, -200, true, "-5E-201", "5", -200},
        DigitsCase{"IntegerRecordKind4High", "1234", 0, 102, false, "1.234E+101", "1234", 102, 4},
        DigitsCase{"IntegerRecordKind4Low", "1234", 0, -99, false, "1.234E-100", "1234", -99, 4},
        DigitsCase{"DecimalRouteIgnoresExponent", "1234", 1, 2, false, "1234", "1234", 2, Decimal},
        DigitsCase{"ExactDigitsAreNotRounded", "15", 1, 1, false, "1", "1", 1, General, 1, 1},
        DigitsCase{"OtherDigitsAreRounded", "15", 2, 1, false, "2", "2", 1, General, 1, 1},
        DigitsCase{"RoundUpCarriesIntoNewDigit", "9951", 2, 3, false, "1E+03", "1", 4, General, 2,
                   2},
        DigitsCase{"OnlyFirstDroppedDigitCounts", "1249", 2, 4, false, "1.2E+03", "12", 4, General,
                   2, 2},
        DigitsCase{"RoundUpStopsBelowNines", "12995", 2, 5, false, "1.3E+04", "13", 5, General, 4,
                   4}),
    [](const auto& info) { return std::string(info.param.name); });

// Positional exactly when the scientific exponent is in -4 .. N-1, so the
// exponents +00 to -04 never appear, whatever the digit limit N.
TEST(AppendDigits, ChoosesNotationByExponentAndLimit) {
    for (int32_t limit = 1; limit <= 6; ++limit) {
        for (int32_t exponent = -12; exponent <= 12; ++exponent) {
            // Six digits, with kind 1 so nothing is rounded. The limit is passed both as
            // significantDigits and as precision.
            uint8_t digits[] = "987654";
            DigitRecord record{digits, 1, 6, exponent, 0};
            Output out(kAmple);
            AppendDigits(out.chars(), out.position, out.capacity, record, limit, General, 0,
                         static_cast<uint8_t>(limit), 0);
            const std::string text = out.Text();
            // The record holds 0.d1d2..., so the scientific exponent is one less: exponent 1 means
            // 9.87654 times 10^0.
            const int32_t scientific = exponent - 1;
            const bool positional = scientific >= -4 && scientific < limit;
            EXPECT_EQ(text.find('E') == std::string::npos, positional)
                << "limit " << limit << " exponent " << exponent << ": " << text;
        }
    }
}

}  // namespace
}  // namespace gridmesh::test
