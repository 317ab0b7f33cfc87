// Small grid meshes laid out as the job writes them, built in the test
// without the library, for the simplifier and the solid base.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool::testing {

// The job's output for a grid at scale (1, 1, 1), built the way the job lays
// it out: positions (x, height, z), cells split along (x, z)-(x+1, z+1).
struct GridFixture {
    GridSize grid;
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<int32_t> triangles;

    GridFixture(GridSize size, const std::function<float(int, int)>& height,
                const std::function<bool(int, int)>& cellOn = {})
        : grid(size) {
        for (int z = 0; z < size.depth; ++z) {
            for (int x = 0; x < size.width; ++x) {
                vertices.push_back({float(x), height(x, z), float(z)});
                normals.push_back(
                    {0.001f * float(x), 1.0f, -0.002f * float(z)});  // distinct per sample
                uvs.push_back({float(x) / float(size.width - 1), float(z) / float(size.depth - 1)});
            }
        }
        for (int z = 0; z + 1 < size.depth; ++z) {
            for (int x = 0; x + 1 < size.width; ++x) {
                const int32_t v = x + z * size.width, w = size.width;
                if (!cellOn || cellOn(x, z)) {
                    triangles.insert(triangles.end(), {v, v + w + 1, v + 1, v, v + w, v + w + 1});
                } else {
                    triangles.insert(triangles.end(), 6, 0);
                }
            }
        }
    }

    MeshView view() const { return {grid, vertices, uvs, normals, triangles}; }
    bool cellOn(int x, int z) const {
        const int32_t* e = &triangles[6 * size_t(x + z * (grid.width - 1))];
        return std::any_of(e, e + 6, [](int32_t v) { return v != 0; });
    }
};

// A repeatable pseudo-random value in [0, 1] for each (x, z).
inline float Hash(int x, int z) {
    uint32_t h = uint32_t(x) * 374761393u + uint32_t(z) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return float((h ^ (h >> 16)) & 0xffff) / 65535.0f;
}

}  // namespace gridmesh::tool::testing
