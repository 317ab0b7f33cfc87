#include "tools/gridmesh.h"

namespace gridmesh::tool {

namespace {

// std::clamp(std::lround(steps), 0, 65535) without a call to the library
// per component: halves round away from zero as lround rounds them, and the
// fraction is exact (an integer part subtracted from a double loses no bits).
uint16_t RoundToStored(double steps) {
    if (!(steps >= 0.0)) {
        return 0;  // below the origin, or not a number: clamped to 0 either way
    }
    if (steps >= 65535.0) {
        return 65535;
    }
    const auto whole = uint16_t(steps);
    return uint16_t(whole + (steps - double(whole) >= 0.5 ? 1 : 0));
}

}  // namespace

uint16_t PositionSteps::stored(float value, int axis) const {
    const size_t k = size_t(axis);
    return RoundToStored((double(value) - origin[k]) / step[k]);
}

double PositionSteps::value(uint16_t stored, int axis) const {
    return double(origin[size_t(axis)]) + double(stored) * step[size_t(axis)];
}

}  // namespace gridmesh::tool
