#include "tools/apron_crop.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace gridmesh::tool {
namespace {

// A meshed sample's index in the kept grid. A cell's corners lie on its own
// row of samples (`cellRow`) or the next, found without the division that
// took most of the crop's time; any other index is divided as before.
int32_t KeptIndex(int64_t entry, int64_t cellRow, int64_t meshedWidth, int64_t keptWidth,
                  int32_t dx, int32_t dz) {
    const int64_t top = cellRow * meshedWidth;
    int64_t row = 0, column = 0;
    if (entry >= top && entry < top + 2 * meshedWidth) {
        const int64_t below = entry >= top + meshedWidth ? 1 : 0;
        row = cellRow + below - dz;
        column = entry - top - below * meshedWidth - dx;
    } else {
        row = entry / meshedWidth - dz;
        column = entry % meshedWidth - dx;
    }
    return int32_t(row * keptWidth + column);
}

}  // namespace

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
                    entry = KeptIndex(entry, z + dz, meshedWidth, keptWidth, dx, dz);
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
