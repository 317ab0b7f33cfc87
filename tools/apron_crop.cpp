#include "tools/apron_crop.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace gridmesh::tool {

MeshView CropApron(const PixelWindow& meshed, const PixelWindow& kept, std::span<Float3> vertices,
                   std::span<Float2> uvs, std::span<Float3> normals, std::span<int32_t> triangles) {
    const int32_t dx = kept.x - meshed.x, dz = kept.z - meshed.z;
    const int64_t meshedWidth = meshed.width, keptWidth = kept.width;
    // Every sample and cell moves to an index no higher than its own, so a
    // forward pass never overwrites what it has still to read.
    for (int32_t z = 0; z < kept.depth; ++z) {
        for (int32_t x = 0; x < kept.width; ++x) {
            const size_t to = size_t(z * keptWidth + x);
            const size_t from = size_t((z + dz) * meshedWidth + x + dx);
            vertices[to] = vertices[from];
            normals[to] = normals[from];
            uvs[to] = {float(x) / float(kept.width - 1), float(z) / float(kept.depth - 1)};
        }
    }
    const int64_t keptCells = keptWidth - 1, meshedCells = meshedWidth - 1;
    for (int32_t z = 0; z + 1 < kept.depth; ++z) {
        for (int32_t x = 0; x + 1 < kept.width; ++x) {
            int32_t entries[6];
            std::memcpy(entries, &triangles[size_t(6 * ((z + dz) * meshedCells + x + dx))],
                        sizeof entries);
            const bool on = std::any_of(std::begin(entries), std::end(entries),
                                        [](int32_t e) { return e != 0; });
            if (on) {
                for (int32_t& entry : entries) {
                    const int64_t row = entry / meshedWidth - dz, column = entry % meshedWidth - dx;
                    entry = int32_t(row * keptWidth + column);
                }
            }
            std::memcpy(&triangles[size_t(6 * (z * keptCells + x))], entries, sizeof entries);
        }
    }
    const GridSize grid{kept.width, kept.depth};
    const size_t samples = size_t(grid.samples());
    return {grid, vertices.first(samples), uvs.first(samples), normals.first(samples),
            triangles.first(size_t(6 * grid.cells()))};
}

}  // namespace gridmesh::tool
