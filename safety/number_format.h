// Integer formatting into message buffers under a packed NumberFormat.
//
// AppendInt32 picks the conversion (unsigned for hexadecimal), AppendInt64 /
// AppendUInt64 turn the value into a DigitRecord on their own stack, and
// AppendDigits writes it by the decimal route (sign, leading zeros, digits)
// or the general route (round to N significant digits, positional or
// exponent notation), padded to the field width. All appends follow the
// append convention of message_buffer.h.
#pragma once

#include <cstdint>

namespace gridmesh {

enum NumberKind : uint8_t {
    General = 0,
    Decimal = 1,
    DecimalForcedSign = 2,
    Hexadecimal = 3,
};

// kind (bits 0-7), signed fieldWidth (8-15), precision (16-23), lowercase
// (24-31). The all-zero word prints an integer in plain decimal.
struct NumberFormat {
    uint32_t bits;

    constexpr uint8_t kind() const { return static_cast<uint8_t>(bits); }
    constexpr int8_t fieldWidth() const {
        return static_cast<int8_t>(static_cast<uint8_t>(bits >> 8));
    }
    constexpr uint8_t precision() const { return static_cast<uint8_t>(bits >> 16); }
    constexpr uint8_t lowercase() const { return static_cast<uint8_t>(bits >> 24); }

    static constexpr NumberFormat Make(uint8_t kind, int8_t fieldWidth = 0, uint8_t precision = 0,
                                       uint8_t lowercase = 0) {
        return NumberFormat{static_cast<uint32_t>(kind) |
                            static_cast<uint32_t>(static_cast<uint8_t>(fieldWidth)) << 8 |
                            static_cast<uint32_t>(precision) << 16 |
                            static_cast<uint32_t>(lowercase) << 24};
    }
};

static_assert(sizeof(NumberFormat) == 4);

// A number as digit characters: value = 0.d1d2...dn x 10^decimalExponent.
struct DigitRecord {
    uint8_t* digits;          // most significant first, zero-terminated
    int32_t numberKind;       // 0 for integers; 1 = digits need no rounding
    int32_t digitCount;       // characters before the zero byte
    int32_t decimalExponent;  // n for an integer of n digits
    uint8_t isNegative;
};

void AppendInt32(uint8_t* chars, int32_t& position, int32_t capacity, int32_t value,
                 NumberFormat format);
void AppendInt64(uint8_t* chars, int32_t& position, int32_t capacity, int64_t value, uint8_t kind,
                 int8_t fieldWidth, uint8_t precision, uint8_t lowercase);
void AppendUInt64(uint8_t* chars, int32_t& position, int32_t capacity, uint64_t value, uint8_t kind,
                  int8_t fieldWidth, uint8_t precision, uint8_t lowercase);
void AppendDigits(uint8_t* chars, int32_t& position, int32_t capacity, DigitRecord& record,
                  int32_t significantDigits, uint8_t kind, int8_t fieldWidth, uint8_t precision,
                  uint8_t lowercase);
void AppendGeneral(uint8_t* chars, int32_t& position, int32_t capacity, DigitRecord& record,
                   int32_t significantDigits, uint8_t exponentLetter);

}  // namespace gridmesh
