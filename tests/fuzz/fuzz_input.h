// What the fuzz targets share: reading values from the fuzzer's bytes, and
// the replay that feeds a target generated inputs in builds without
// libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gridmesh::fuzz {

// Takes values from the input front to back; past its end, values are zero.
struct Reader {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T Take() {
        T value{};
        const size_t n = size < sizeof(T) ? size : sizeof(T);
        if (n != 0) {
            std::memcpy(&value, data, n);
        }
        data += n;
        size -= n;
        return value;
    }
};

// Fills `size` bytes from a xorshift generator for each of `runs` inputs,
// lets `shape(run, input)` set some of them, and runs the target on it.
template <typename Shape, typename Target>
void ReplayGenerated(int runs, size_t size, uint64_t seed, Shape shape, Target target) {
    std::vector<uint8_t> input(size);
    uint64_t state = seed;
    for (int run = 0; run < runs; ++run) {
        for (uint8_t& byte : input) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<uint8_t>(state);
        }
        shape(run, input);
        target(input.data(), input.size());
    }
}

}  // namespace gridmesh::fuzz
