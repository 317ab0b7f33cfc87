// The bounding box a tileset gives a tile, shared by the one-level tileset
// and the levels' tilesets.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

namespace gridmesh::tool {

// A 3D Tiles box (centre, then three half-axes) around glTF-frame bounds,
// turned to the tileset's z-up frame (x east, y = -z, z = y) and widened a
// little so that rounding in a viewer's sums never puts a vertex outside it.
inline nlohmann::json BoxAround(const std::array<double, 3>& min,
                                const std::array<double, 3>& max) {
    std::array<double, 3> centre{}, half{};
    for (size_t k = 0; k < 3; ++k) {
        centre[k] = (min[k] + max[k]) / 2.0;
        const double extent = std::max({std::fabs(min[k]), std::fabs(max[k]), 1.0});
        half[k] = (max[k] - min[k]) / 2.0 + extent * 1e-6;
    }
    return nlohmann::json::array({centre[0], -centre[2], centre[1],  //
                                  half[0], 0.0, 0.0,                 //
                                  0.0, half[2], 0.0,                 //
                                  0.0, 0.0, half[1]});
}

}  // namespace gridmesh::tool
