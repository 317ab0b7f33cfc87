// Signed 32-bit index arithmetic that wraps like two's-complement hardware.
//
// Index arithmetic in the job is defined to wrap, but signed overflow is
// undefined in C++, so every sum and product goes through unsigned
// arithmetic and is converted back (a modular conversion since C++20).
#pragma once

#include <cstdint>

namespace gridmesh {

constexpr int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

constexpr int32_t WrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

constexpr int32_t WrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace gridmesh
