#include "tools/inputs/default_terrain.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace gridmesh::tool {
namespace {

constexpr uint32_t kSeed = 0x9e3779b9u;
constexpr int kOctaves = 6;
constexpr float kBasePeriod = 192.0f;  // samples between lattice points of the first octave
constexpr float kGain = 0.45f;         // amplitude kept from one octave to the next

// Integer hash of a lattice point: identical results everywhere, unlike any
// library random generator whose sequence is not pinned down.
uint32_t HashLattice(int32_t x, int32_t z, uint32_t octave) {
    uint32_t h = kSeed ^ (octave * 0x85ebca6bu);
    h ^= uint32_t(x) * 0xcc9e2d51u;
    h = (h << 15 | h >> 17) * 0x1b873593u;
    h ^= uint32_t(z) * 0xe6546b64u;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

float LatticeValue(int32_t x, int32_t z, uint32_t octave) {
    return float(HashLattice(x, z, octave) >> 8) * (1.0f / 16777216.0f);  // [0, 1)
}

// Quintic fade: smooth slopes across lattice cells, no creases.
float Fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

float Lerp(float a, float b, float t) { return a + (b - a) * t; }

float ValueNoise(float x, float z, uint32_t octave) {
    const float fx = std::floor(x), fz = std::floor(z);
    const int32_t ix = int32_t(fx), iz = int32_t(fz);
    const float tx = Fade(x - fx), tz = Fade(z - fz);
    const float top = Lerp(LatticeValue(ix, iz, octave), LatticeValue(ix + 1, iz, octave), tx);
    const float bottom =
        Lerp(LatticeValue(ix, iz + 1, octave), LatticeValue(ix + 1, iz + 1, octave), tx);
    return Lerp(top, bottom, tz);
}

float FractalHeight(int32_t x, int32_t z) {
    float sum = 0.0f, amplitude = 1.0f, frequency = 1.0f / kBasePeriod;
    for (int octave = 0; octave < kOctaves; ++octave) {
        sum += amplitude * ValueNoise(float(x) * frequency, float(z) * frequency, uint32_t(octave));
        amplitude *= kGain;
        frequency *= 2.0f;
    }
    return sum;
}

void NormaliseToUnitRange(std::span<float> heights) {
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    const float lowest = *low, span = *high - *low;
    for (float& h : heights) {
        const float t = span > 0.0f ? (h - lowest) / span : 0.0f;
        // Squaring flattens the lowlands into valleys and keeps the peaks.
        h = t * t;
    }
}

}  // namespace

void FillDefaultTerrain(GridSize size, std::span<float> heights) {
    assert(heights.size() == size_t(size.samples()));
    for (int32_t z = 0; z < size.depth; ++z) {
        for (int32_t x = 0; x < size.width; ++x) {
            heights[size_t(z) * size_t(size.width) + size_t(x)] = FractalHeight(x, z);
        }
    }
    NormaliseToUnitRange(heights);
}

}  // namespace gridmesh::tool
