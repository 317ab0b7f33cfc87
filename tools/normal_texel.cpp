/*
 * Parses the --normal-map-convention names and arranges a mesh normal into the chosen texel
 * layout, whose components then map to bytes.
 */
#include "tools/gridmesh.h"

namespace gridmesh::tool {

std::optional<NormalMapConvention> ParseNormalMapConvention(std::string_view text) {
    // Names must match exactly; there is no case folding.
    if (text == "opengl") {
        return NormalMapConvention::OpenGl;
    }
    if (text == "directx") {
        return NormalMapConvention::DirectX;
    }
    if (text == "world-y-up") {
        return NormalMapConvention::WorldYUp;
    }
    return std::nullopt;
}

Float3 NormalMapTexel(Float3 n, NormalMapConvention convention) {
    switch (convention) {
        case NormalMapConvention::OpenGl:
            // With x east, y up and z south, green gets -z, which points north, and blue gets y,
            // which is up; DirectX keeps +z, which is south.
            return {n.x, -n.z, n.y};
        case NormalMapConvention::DirectX:
            return {n.x, n.z, n.y};
        case NormalMapConvention::WorldYUp:
            break;
    }
    return n;
}

uint8_t NormalComponentToByte(float component) {
    const float scaled = (component + 1.0f) * 127.5f + 0.5f;
    if (!(scaled > 0.0f)) {
        return 0;  // also NaN
    }
    if (scaled >= 255.0f) {
        return 255;
    }
    return static_cast<uint8_t>(scaled);
}

}  // namespace gridmesh::tool
