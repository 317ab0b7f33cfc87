// Byte primitives and the text append of the message buffers.

#include "safety/message_buffer.h"

#include "boundary/host_services.h"
#include "safety/wrapping_int.h"

namespace gridmesh {
namespace {

// Stride of the bulk loops below: a count of 70 moves as two 32-byte blocks, then 6 single bytes.
constexpr uint32_t kBlockBytes = 32;

struct Block {
    uint8_t bytes[kBlockBytes];
};

// Padding character for field widths, the ASCII space.
constexpr uint8_t kSpace = 32;

}  // namespace

// 32-byte blocks while at least 32 bytes remain, then single bytes, in
// ascending address order. The build keeps the compiler from turning these
// loops back into calls of the C library.
void CopyBytes(void* destination, const void* source, uint64_t count) {
    auto* to = static_cast<uint8_t*>(destination);
    const auto* from = static_cast<const uint8_t*>(source);
    for (; count >= kBlockBytes; count -= kBlockBytes, to += kBlockBytes, from += kBlockBytes) {
        *reinterpret_cast<Block*>(to) = *reinterpret_cast<const Block*>(from);
    }
    for (; count > 0; --count) {
        *to++ = *from++;
    }
}

void FillBytes(void* destination, uint8_t value, uint32_t count) {
    auto* to = static_cast<uint8_t*>(destination);
    // The 32-byte pattern is built once and then stored whole per block; count is 32-bit here,
    // unlike in CopyBytes.
    Block block;
    for (uint32_t k = 0; k < kBlockBytes; ++k) {
        block.bytes[k] = value;
    }
    for (; count >= kBlockBytes; count -= kBlockBytes, to += kBlockBytes) {
        *reinterpret_cast<Block*>(to) = block;
    }
    for (; count > 0; --count) {
        *to++ = value;
    }
}

uint64_t StringLength(const uint8_t* text) {
    uint64_t length = 0;
    // Reads up to the first zero byte, so the text must be zero-terminated.
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

bool AppendRepeated(uint8_t* chars, int32_t& position, int32_t capacity, uint8_t c, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        // Room is tested before each write, so a count of zero or less returns true with nothing
        // written, and characters written before the buffer filled remain.
        if (position >= capacity) {
            return false;
        }
        chars[position] = c;
        position = WrapAdd(position, 1);
    }
    return true;
}

bool PadBefore(uint8_t* chars, int32_t& position, int32_t capacity, int32_t fieldWidth,
               int32_t length) {
    // Only a positive width pads here: width 5 with length 3 writes two spaces; otherwise nothing
    // is written and the result is true.
    if (fieldWidth > 0 && length < fieldWidth) {
        return AppendRepeated(chars, position, capacity, kSpace, fieldWidth - length);
    }
    return true;
}

void PadAfter(uint8_t* chars, int32_t& position, int32_t capacity, int32_t fieldWidth,
              int32_t length) {
    // Negative widths only: width -5 with length 3 writes two trailing spaces; a full buffer just
    // cuts them, as nothing follows.
    if (fieldWidth < 0 && length < -fieldWidth) {
        AppendRepeated(chars, position, capacity, kSpace, -fieldWidth - length);
    }
}

void AppendText(uint8_t* chars, int32_t& position, int32_t capacity, const uint8_t* text,
                int32_t length, uint32_t options) {
    const int32_t width = FieldWidthOf(options);
    if (!PadBefore(chars, position, capacity, width, length)) {
        return;
    }

    // Room is taken after the padding: capacity 10, position 7 and length 5 copy 3 bytes. A count
    // of zero or less, from an empty text or a full buffer, returns before PadAfter, so no
    // trailing padding is written.
    const int32_t room = WrapSub(capacity, position);
    const int32_t count = length < room ? length : room;
    if (count <= 0) {
        return;
    }
    // Null tests only once something is to be copied: destination first.
    const uintptr_t start = reinterpret_cast<uintptr_t>(chars) + static_cast<uintptr_t>(position);
    if (start == 0) {
        AbortToHost("System.ArgumentNullException", "destination");
    }
    if (text == nullptr) {
        AbortToHost("System.ArgumentNullException", "source");
    }
    CopyBytes(chars + position, text, static_cast<uint64_t>(count));
    position = WrapAdd(position, count);

    PadAfter(chars, position, capacity, width, length);
}

}  // namespace gridmesh
