#include "tools/outputs/normal_map.h"

#include <png.h>

#include <csetjmp>

#include "tools/gridmesh.h"
#include "tools/outputs/png_writer.h"

namespace gridmesh::tool {

void WriteNormalMap(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                    const ProgressCallback& progress, NormalMapConvention convention) {
    const size_t width = size_t(grid.width);
    const auto fillRow = [&](int32_t z, uint8_t* rgb) {
        const Float3* row = normals.data() + size_t(z) * width;
        for (size_t x = 0; x < width; ++x) {
            const Float3 texel = NormalMapTexel(row[x], convention);
            rgb[3 * x] = NormalComponentToByte(texel.x);
            rgb[3 * x + 1] = NormalComponentToByte(texel.y);
            rgb[3 * x + 2] = NormalComponentToByte(texel.z);
        }
    };
    WriteGridPng(grid, 3, fillRow, out, progress);
}

namespace {

void AppendPngBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + size);
}

void FlushNothing(png_structp) {}

struct PngEncoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngEncoder() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

}  // namespace

std::vector<uint8_t> EncodeRgbPng(GridSize size, std::span<const uint8_t> rgb) {
    std::vector<uint8_t> bytes;
    PngErrorTrap trap;
    PngEncoder encoder;
    encoder.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &trap, TrapPngError, IgnorePngWarning);
    if (encoder.png) {
        encoder.info = png_create_info_struct(encoder.png);
    }
    if (!encoder.png || !encoder.info) {
        throw ToolError("cannot encode the normal texture: out of memory");
    }
    if (setjmp(trap.jump)) {
        throw ToolError(std::string("cannot encode the normal texture: ") + trap.message);
    }
    png_set_write_fn(encoder.png, &bytes, AppendPngBytes, FlushNothing);
    png_set_user_limits(encoder.png, 0x7fffffff, 0x7fffffff);
    png_set_IHDR(encoder.png, encoder.info, png_uint_32(size.width), png_uint_32(size.depth), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(encoder.png, encoder.info);
    const size_t stride = 3 * size_t(size.width);
    for (int32_t z = 0; z < size.depth; ++z) {
        png_write_row(encoder.png, rgb.data() + size_t(z) * stride);
    }
    png_write_end(encoder.png, encoder.info);
    return bytes;
}

}  // namespace gridmesh::tool

namespace gridmesh::tool {

void WriteNormalMapWithHoles(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                             const ProgressCallback& progress, NormalMapConvention convention,
                             const SampleHoles& isHole, bool anyHole) {
    if (!anyHole) {
        WriteNormalMap(grid, normals, out, progress, convention);
        return;
    }
    const size_t width = size_t(grid.width);
    const auto fillRow = [&](int32_t z, uint8_t* rgba) {
        const Float3* row = normals.data() + size_t(z) * width;
        for (size_t x = 0; x < width; ++x) {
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
