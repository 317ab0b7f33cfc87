#include <algorithm>
#include <cmath>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

uint16_t PositionSteps::stored(float value, int axis) const {
    const size_t k = size_t(axis);
    return uint16_t(std::clamp(std::lround((double(value) - origin[k]) / step[k]), 0L, 65535L));
}

double PositionSteps::value(uint16_t stored, int axis) const {
    return double(origin[size_t(axis)]) + double(stored) * step[size_t(axis)];
}

}  // namespace gridmesh::tool
