// Integer to text: digit records and the decimal and general routes.

#include "safety/number_format.h"

#include "safety/message_buffer.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

constexpr uint8_t kZeroChar = '0';
constexpr uint8_t kNineChar = '9';
constexpr uint8_t kFiveChar = '5';
constexpr uint8_t kUpperLetterBase = 55;  // 10 + 55 = 'A'
constexpr uint8_t kLowerLetterBase = 87;  // 10 + 87 = 'a'
// 20 decimal digits of the largest unsigned 64-bit value and the zero byte.
constexpr int32_t kDigitStorage = 21;

// Writes one character if there is room. False once the buffer is full.
bool PutChar(uint8_t* chars, int32_t& position, int32_t capacity, uint8_t c) {
    // Same room rule as AppendRepeated; the general route stops at the first false, while the
    // decimal route ignores it.
    if (position >= capacity) {
        return false;
    }
    chars[position] = c;
    position = WrapAdd(position, 1);
    return true;
}

uint8_t DigitChar(uint32_t remainder, uint8_t lowercase) {
    // Remainders 10 to 15 occur only in base 16 and become letters: remainder 11 gives 'B', or 'b'
    // when lowercase is nonzero.
    if (remainder < 10) {
        return static_cast<uint8_t>(kZeroChar + remainder);
    }
    return static_cast<uint8_t>((lowercase != 0 ? kLowerLetterBase : kUpperLetterBase) + remainder);
}

// Digits needed for `value` in `base`: one division per digit, at least one.
template <typename Integer>
int32_t CountDigits(Integer value, Integer base) {
    int32_t count = 0;
    // A do-while so that zero still counts one digit; 255 in base 16 divides to 15, then 0, giving
    // 2. Division truncates toward zero, so -120 in base 10 counts 3.
    do {
        value /= base;
        ++count;
    } while (value != 0);
    return count;
}

uint8_t AbsoluteRemainder(int64_t value, int64_t base) {
    // The remainder keeps the sign of value, so for negatives it lies in [-(base-1), 0] and
    // negating it cannot overflow; the lowest int64 has remainder -8 by 10, giving 8.
    const int64_t r = value % base;  // never negates the value itself
    return static_cast<uint8_t>(r < 0 ? -r : r);
}

uint8_t AbsoluteRemainder(uint64_t value, uint64_t base) {
    return static_cast<uint8_t>(value % base);
}

// Fills the storage from the least significant end straight into place and
// appends the record.
template <typename Integer>
void AppendInteger(uint8_t* chars, int32_t& position, int32_t capacity, Integer value, uint8_t kind,
                   int8_t fieldWidth, uint8_t precision, uint8_t lowercase) {
    // Only Hexadecimal uses base 16; General, Decimal and DecimalForcedSign all use base 10.
    const Integer base = kind == Hexadecimal ? 16 : 10;
    const int32_t digitCount = CountDigits(value, base);
    uint8_t storage[kDigitStorage];
    // Clears one byte past the digits so the record ends in the zero byte that RoundDigits and
    // StringLength stop at.
    FillBytes(storage, 0, static_cast<uint32_t>(digitCount + 1));

    bool negative = false;
    if constexpr (static_cast<Integer>(-1) < 0) {
        negative = value < 0;
    }
    // Digits are filled from the last slot backward, least significant first: -305 puts '5' in
    // slot 2, '0' in slot 1, '3' in slot 0.
    for (int32_t slot = digitCount - 1; slot >= 0; --slot) {
        storage[slot] = DigitChar(AbsoluteRemainder(value, base), lowercase);
        value /= base;
    }
    // numberKind 0 marks an integer and decimalExponent equals the digit count, so 305 is held as
    // 0.305 x 10^3; precision also serves as the significant-digit count.
    DigitRecord record{storage, 0, digitCount, digitCount, static_cast<uint8_t>(negative ? 1 : 0)};
    AppendDigits(chars, position, capacity, record, precision, kind, fieldWidth, precision,
                 lowercase);
}

bool UsesDecimalRoute(const DigitRecord& record, uint8_t kind, uint8_t precision) {
    // An integer under General with precision 0 prints plainly; General with a nonzero precision
    // takes the rounding route, so 12345 at precision 2 prints 1.2E+04.
    if (record.numberKind == 0 && kind == General && precision == 0) {
        return true;
    }
    return kind == Decimal || kind == DecimalForcedSign || kind == Hexadecimal;
}

void AppendDecimalRoute(uint8_t* chars, int32_t& position, int32_t capacity,
                        const DigitRecord& record, uint8_t kind, int8_t fieldWidth,
                        uint8_t precision) {
    const bool forcedSign = kind == DecimalForcedSign;
    const int32_t digits = record.digitCount;
    // Precision is a minimum digit count and a sign adds one: -42 at precision 5 and width 8
    // measures 6 and prints two spaces, '-', '000', '42'.
    int32_t length = digits > precision ? digits : precision;
    if (record.isNegative != 0 || forcedSign) {
        ++length;
    }
    if (!PadBefore(chars, position, capacity, fieldWidth, length)) {
        return;
    }
    if (record.isNegative != 0) {
        PutChar(chars, position, capacity, '-');
    } else if (forcedSign) {
        PutChar(chars, position, capacity, '+');
    }
    if (precision > digits) {
        AppendRepeated(chars, position, capacity, kZeroChar, precision - digits);
    }
    for (int32_t k = 0; k < digits; ++k) {
        PutChar(chars, position, capacity, record.digits[k]);
    }
    PadAfter(chars, position, capacity, fieldWidth, length);
}

// Rounds the record in place to at most `limit` significant digits. Only the
// first dropped digit decides; numberKind 1 marks digits that are only
// trimmed.
void RoundDigits(DigitRecord& record, int32_t limit) {
    uint8_t* digits = record.digits;
    int32_t present = 0;
    while (present < limit && digits[present] != 0) {
        ++present;
    }

    int32_t kept = present;
    bool roundUp = false;
    // With exactly limit digits, digits[limit] is the zero byte, below '5', so nothing rounds; a
    // numberKind 1 record never rounds up and is only cut at limit.
    if (present >= limit && record.numberKind != 1) {
        roundUp = digits[limit] >= kFiveChar;
    }
    if (roundUp) {
        int32_t last = limit - 1;
        // Carries past nines: 1996 at limit 2 drops a '9', skips the kept '9', raises '1' to '2'
        // and keeps one digit, giving 0.2 x 10^4 = 2000.
        while (last >= 0 && digits[last] == kNineChar) {
            --last;
        }
        if (last >= 0) {
            ++digits[last];
            kept = last + 1;
        } else {
            // Every kept digit was 9: 999 at limit 2 becomes '1' with its exponent raised from 3
            // to 4, that is 1000.
            digits[0] = '1';
            kept = 1;
            record.decimalExponent = WrapAdd(record.decimalExponent, 1);
        }
    } else {
        // Trailing zeros go, so 1200 keeps '12'; a zero value keeps nothing and its exponent is
        // reset to 0, which AppendGeneral prints as a lone 0.
        while (kept > 0 && digits[kept - 1] == kZeroChar) {
            --kept;
        }
        if (kept == 0) {
            record.decimalExponent = 0;
        }
    }
    digits[kept] = 0;
    record.digitCount = kept;
}

// Positional when the exponent lies in [-3, limit]; 12345 at limit 2 has exponent 5 and takes
// exponent notation.
bool IsPositional(int32_t exponent, int32_t limit) { return exponent >= -3 && exponent <= limit; }

int32_t DecimalDigitCount(int64_t value) { return CountDigits<int64_t>(value, 10); }

// Length of the text AppendGeneral will write for the rounded record.
int32_t GeneralLength(const DigitRecord& record, int32_t limit) {
    // Must count exactly what AppendGeneral writes, or the field padding comes out wrong.
    const int32_t e = record.decimalExponent;
    const int32_t count = record.digitCount;
    int32_t length = record.isNegative != 0 ? 1 : 0;
    if (IsPositional(e, limit)) {
        if (e >= 1) {
            length += e;
            if (count > e) {
                length += 1 + static_cast<int32_t>(StringLength(record.digits + e));
            }
        } else {
            length += 1;
            if (e < 0) {
                length += 1 - e + static_cast<int32_t>(StringLength(record.digits));
            } else if (count > 0) {
                length += 1 + static_cast<int32_t>(StringLength(record.digits));
            }
        }
    } else {
        length += 1;
        if (count > 1) {
            length += 1 + static_cast<int32_t>(StringLength(record.digits + 1));
        }
        // The printed exponent is e - 1 with a forced sign and at least two digits: e = 5 prints
        // E+04, four characters.
        const int32_t exponentDigits = DecimalDigitCount(static_cast<int64_t>(e) - 1);
        length += 2 + (exponentDigits > 2 ? exponentDigits : 2);
    }
    return length;
}

void AppendGeneralRoute(uint8_t* chars, int32_t& position, int32_t capacity, DigitRecord& record,
                        int32_t significantDigits, int8_t fieldWidth, uint8_t lowercase) {
    const int32_t limit = significantDigits > 0 ? significantDigits : record.digitCount;
    // Rounding comes first because it can change both the digit count and the exponent that the
    // length depends on.
    RoundDigits(record, limit);
    const int32_t length = GeneralLength(record, limit);
    if (!PadBefore(chars, position, capacity, fieldWidth, length)) {
        return;
    }
    AppendGeneral(chars, position, capacity, record, limit, lowercase != 0 ? 'e' : 'E');
    PadAfter(chars, position, capacity, fieldWidth, length);
}

}  // namespace

void AppendInt32(uint8_t* chars, int32_t& position, int32_t capacity, int32_t value,
                 NumberFormat format) {
    // Hexadecimal goes through uint32, so a negative value prints its 32-bit pattern, -1 as
    // FFFFFFFF; other kinds widen to int64 and keep the sign.
    if (format.kind() == Hexadecimal) {
        AppendUInt64(chars, position, capacity, static_cast<uint32_t>(value), format.kind(),
                     format.fieldWidth(), format.precision(), format.lowercase());
    } else {
        AppendInt64(chars, position, capacity, value, format.kind(), format.fieldWidth(),
                    format.precision(), format.lowercase());
    }
}

void AppendInt64(uint8_t* chars, int32_t& position, int32_t capacity, int64_t value, uint8_t kind,
                 int8_t fieldWidth, uint8_t precision, uint8_t lowercase) {
    AppendInteger<int64_t>(chars, position, capacity, value, kind, fieldWidth, precision,
                           lowercase);
}

void AppendUInt64(uint8_t* chars, int32_t& position, int32_t capacity, uint64_t value, uint8_t kind,
                  int8_t fieldWidth, uint8_t precision, uint8_t lowercase) {
    AppendInteger<uint64_t>(chars, position, capacity, value, kind, fieldWidth, precision,
                            lowercase);
}

void AppendDigits(uint8_t* chars, int32_t& position, int32_t capacity, DigitRecord& record,
                  int32_t significantDigits, uint8_t kind, int8_t fieldWidth, uint8_t precision,
                  uint8_t lowercase) {
    if (UsesDecimalRoute(record, kind, precision)) {
        const uint8_t decimalKind = kind == General ? static_cast<uint8_t>(Decimal) : kind;
        AppendDecimalRoute(chars, position, capacity, record, decimalKind, fieldWidth, precision);
    } else {
        AppendGeneralRoute(chars, position, capacity, record, significantDigits, fieldWidth,
                           lowercase);
    }
}

void AppendGeneral(uint8_t* chars, int32_t& position, int32_t capacity, DigitRecord& record,
                   int32_t significantDigits, uint8_t exponentLetter) {
    const int32_t e = record.decimalExponent;
    const bool positional = IsPositional(e, significantDigits);
    const uint8_t* digits = record.digits;

    if (record.isNegative != 0 && !PutChar(chars, position, capacity, '-')) {
        return;
    }
    // Exponent notation keeps one integer digit; positional notation takes e of them.
    const int32_t integerDigits = positional ? e : 1;
    if (integerDigits >= 1) {
        for (int32_t k = 0; k < integerDigits; ++k) {
            // Once the digits run out, the integer part is filled with '0' and the pointer stops
            // advancing: '12' with e = 4 prints 1200.
            const uint8_t c = *digits != 0 ? *digits++ : kZeroChar;
            if (!PutChar(chars, position, capacity, c)) {
                return;
            }
        }
        if (*digits != 0) {
            if (!PutChar(chars, position, capacity, '.')) {
                return;
            }
            while (*digits != 0) {
                if (!PutChar(chars, position, capacity, *digits++)) {
                    return;
                }
            }
        }
    } else {
        if (!PutChar(chars, position, capacity, kZeroChar)) {
            return;
        }
        // Zeros after the point number -e, none when e is 0: '5' with e = -2 prints 0.005.
        if (e < 0 || *digits != 0) {
            if (!PutChar(chars, position, capacity, '.') ||
                !AppendRepeated(chars, position, capacity, kZeroChar, -e)) {
                return;
            }
            while (*digits != 0) {
                if (!PutChar(chars, position, capacity, *digits++)) {
                    return;
                }
            }
        }
    }
    if (!positional) {
        if (!PutChar(chars, position, capacity, exponentLetter)) {
            return;
        }
        // The record is 0.d1d2... x 10^e, that is d1.d2... x 10^(e-1), so e - 1 is printed;
        // precision 2 forces at least two digits, as in +04.
        AppendInt64(chars, position, capacity, static_cast<int64_t>(e) - 1, DecimalForcedSign, 0, 2,
                    0);
    }
}

}  // namespace gridmesh
