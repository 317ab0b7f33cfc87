// Fixed-capacity text buffers for failure reports, and the append convention.
//
// Every append takes (chars, position, capacity): the first character slot,
// the write position kept beside the buffer, and the number of slots. A
// character is written only while position < capacity; a full buffer cuts the
// text silently. Nothing allocates.
#pragma once

#include <cstdint>

namespace gridmesh {

// charCount, then capacity + 1 character slots (the extra one holds the
// terminator even when every slot is used).
template <int32_t Capacity>
struct MessageBuffer {
    static constexpr int32_t capacity = Capacity;
    uint16_t charCount;
    uint8_t chars[Capacity + 1];
};

void CopyBytes(void* destination, const void* source, uint64_t count);
void FillBytes(void* destination, uint8_t value, uint32_t count);
uint64_t StringLength(const uint8_t* text);

// Zero-fills the buffer (charCount 0, every slot 0) and resets position.
template <int32_t Capacity>
void ClearMessage(MessageBuffer<Capacity>& buffer, int32_t& position) {
    FillBytes(&buffer, 0, sizeof(buffer));
    position = 0;
}

// Writes the terminator at position and stores the count.
template <int32_t Capacity>
void FinishMessage(MessageBuffer<Capacity>& buffer, int32_t position) {
    buffer.chars[position] = 0;
    buffer.charCount = static_cast<uint16_t>(position);
}

// Appends `length` bytes of `text`, padded by the signed 8-bit field width in
// bits 8..15 of `options` (positive: spaces before, negative: after). A null
// destination or source, found only when a character is to be copied, goes
// to native_abort as "System.ArgumentNullException".
void AppendText(uint8_t* chars, int32_t& position, int32_t capacity, const uint8_t* text,
                int32_t length, uint32_t options);

// Signed 8-bit field width held in bits 8..15 of an options word.
constexpr int32_t FieldWidthOf(uint32_t options) {
    return static_cast<int8_t>(static_cast<uint8_t>(options >> 8));
}

// Writes `c` `count` times, one character at a time, each only while there
// is room. Returns false if the buffer filled before all were written.
bool AppendRepeated(uint8_t* chars, int32_t& position, int32_t capacity, uint8_t c, int32_t count);

// The field width rule for an item of full length `length` (before any
// clipping): a positive width right-aligns the item with spaces before it,
// a negative one left-aligns it with spaces after; the width never cuts.
// PadBefore returns false when the buffer filled during the padding: the
// append then ends without its item.
bool PadBefore(uint8_t* chars, int32_t& position, int32_t capacity, int32_t fieldWidth,
               int32_t length);
void PadAfter(uint8_t* chars, int32_t& position, int32_t capacity, int32_t fieldWidth,
              int32_t length);

}  // namespace gridmesh
