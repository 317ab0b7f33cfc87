/*
 * Checks a mesh's position, normal and texture coordinate arrays for values a mesh file cannot
 * hold, and throws ToolError naming the first bad sample. CheckMeshValues scans blocks of 4096
 * samples with branch-free ORs over all three arrays. Only a block that flags something is walked
 * sample by sample through Fault, which names the array at fault, checking positions, then
 * normals, then texture coordinates.
 */
#include "tools/stages/mesh_check.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

// A float is infinite or NaN exactly when all eight exponent bits are set, whatever its sign or
// mantissa.
constexpr uint32_t kExponentBits = 0x7f800000u;  // all set: infinite or NaN
constexpr uint32_t kMagnitudeBits = 0x7fffffffu;

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

// 1 when `value` is infinite or NaN; branch-free so block loops vectorise.
uint32_t NonFinite(float value) { return (Bits(value) & kExponentBits) == kExponentBits; }

uint32_t AnyNonFinite(const float* values, size_t count) {
    uint32_t bad = 0;
    for (size_t k = 0; k < count; ++k) {
        bad |= NonFinite(values[k]);
    }
    return bad;
}

// 1 when every component is +0 or -0: the magnitude mask drops the sign bits.
uint32_t ZeroVector(const Float3& n) {
    return ((Bits(n.x) | Bits(n.y) | Bits(n.z)) & kMagnitudeBits) == 0;
}

// Reads the array as packed floats, three per Float3 and two per Float2, as the block scan's
// counts 3 * n and 2 * n assume.
const float* Floats(const Float3* values) { return &values->x; }
const float* Floats(const Float2* values) { return &values->x; }

std::string Text(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(value));
    return text;
}

std::string Triple(const Float3& v) {
    return "(" + Text(v.x) + ", " + Text(v.y) + ", " + Text(v.z) + ")";
}

// Why sample `i` is bad, or empty when it is not.
std::string Fault(const MeshView& mesh, size_t i) {
    const Float3& p = mesh.vertices[i];
    const Float3& n = mesh.normals[i];
    const Float2& uv = mesh.uvs[i];
    if (AnyNonFinite(Floats(&p), 3)) {
        return "is at " + Triple(p) +
               ": heights or grid coordinates times --scale overflow single precision (largest "
               "about 3.4e38); "
               "give a smaller --scale";
    }
    if (AnyNonFinite(Floats(&n), 3) || ZeroVector(n)) {
        return "has the normal " + Triple(n) +
               ": the slope there overflows single precision (height steps times the Y scale too "
               "large, or "
               "the X or Z scale too small); give a smaller Y or larger X and Z --scale";
    }
    if (AnyNonFinite(Floats(&uv), 2)) {
        return "has the texture coordinate (" + Text(uv.x) + ", " + Text(uv.y) + ")";
    }
    return {};
}

}  // namespace

void CheckMeshValues(const MeshView& mesh, std::string_view source, int64_t firstSample) {
    constexpr size_t kBlock = 4096;
    const size_t count = mesh.vertices.size();
    for (size_t first = 0; first < count; first += kBlock) {
        const size_t n = std::min(kBlock, count - first);
        // The block's flag only says that some value is bad; the pass below finds which sample.
        uint32_t bad = AnyNonFinite(Floats(mesh.vertices.data() + first), 3 * n) |
                       AnyNonFinite(Floats(mesh.normals.data() + first), 3 * n) |
                       AnyNonFinite(Floats(mesh.uvs.data() + first), 2 * n);
        for (size_t k = 0; k < n; ++k) {
            bad |= ZeroVector(mesh.normals[first + k]);
        }
        if (!bad) {
            continue;
        }
        for (size_t i = first; i < first + n; ++i) {
            const std::string fault = Fault(mesh, i);
            if (fault.empty()) {
                continue;
            }
            // Example: width 100, firstSample 200 and i 5 give sample 205, reported as (5, 2).
            const size_t width = size_t(mesh.grid.width), sample = i + size_t(firstSample);
            throw ToolError(std::string(source) + ": the mesh cannot be written: sample (" +
                            std::to_string(sample % width) + ", " + std::to_string(sample / width) +
                            ") " + fault);
        }
    }
}

}  // namespace gridmesh::tool
