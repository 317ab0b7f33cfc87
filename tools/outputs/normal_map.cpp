/*
 * Turns per-sample normals, or ready RGB bytes, into PNG images. Each function gives the shared
 * PNG writer a row callback that fills one image row from one grid row, so the pixels are
 * converted row by row. WriteNormalMapWithHoles falls back to the plain RGB writer when no sample
 * is a hole.
 */
#include "tools/outputs/normal_map.h"

#include <algorithm>

#include "tools/gridmesh.h"
#include "tools/outputs/png_writer.h"

namespace gridmesh::tool {

void WriteNormalMap(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                    const ProgressCallback& progress, NormalMapConvention convention) {
    const size_t width = size_t(grid.width);
    const auto fillRow = [&](int32_t z, uint8_t* rgb) {
        // The normals are row-major, so grid row z starts at z·width; `normals` must hold
        // width·height entries.
        const Float3* row = normals.data() + size_t(z) * width;
        for (size_t x = 0; x < width; ++x) {
            // The texel is converted for the requested convention first, then each component is
            // quantized to one byte.
            const Float3 texel = NormalMapTexel(row[x], convention);
            rgb[3 * x] = NormalComponentToByte(texel.x);
            rgb[3 * x + 1] = NormalComponentToByte(texel.y);
            rgb[3 * x + 2] = NormalComponentToByte(texel.z);
        }
    };
    WriteGridPng(grid, 3, fillRow, out, progress);
}

std::vector<uint8_t> EncodeRgbPng(GridSize size, std::span<const uint8_t> rgb) {
    const size_t stride = 3 * size_t(size.width);
    const auto fillRow = [&](int32_t z, uint8_t* row) {
        // Each row is one stride of 3·width bytes; for a width of 4, row 2 copies 12 bytes
        // starting at byte 24.
        std::copy_n(rgb.data() + size_t(z) * stride, stride, row);
    };
    return EncodeGridPngInMemory(size, 3, fillRow, "cannot encode the normal texture");
}

}  // namespace gridmesh::tool

namespace gridmesh::tool {

void WriteNormalMapWithHoles(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                             const ProgressCallback& progress, NormalMapConvention convention,
                             const SampleHoles& isHole, bool anyHole) {
    // With no holes the file stays three-channel, identical to WriteNormalMap's output.
    if (!anyHole) {
        WriteNormalMap(grid, normals, out, progress, convention);
        return;
    }
    const size_t width = size_t(grid.width);
    const auto fillRow = [&](int32_t z, uint8_t* rgba) {
        const Float3* row = normals.data() + size_t(z) * width;
        for (size_t x = 0; x < width; ++x) {
            // Hole samples get all four channels zero, so they are fully transparent black; other
            // samples are opaque.
            const bool hole = isHole(int32_t(x), z);
            const Float3 texel = NormalMapTexel(row[x], convention);
            rgba[4 * x] = hole ? 0 : NormalComponentToByte(texel.x);
            rgba[4 * x + 1] = hole ? 0 : NormalComponentToByte(texel.y);
            rgba[4 * x + 2] = hole ? 0 : NormalComponentToByte(texel.z);
            rgba[4 * x + 3] = hole ? 0 : 255;
        }
    };
    WriteGridPng(grid, 4, fillRow, out, progress);
}

}  // namespace gridmesh::tool
