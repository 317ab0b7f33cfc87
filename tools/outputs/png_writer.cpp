#include "tools/outputs/png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

struct PngWriteHandle {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteHandle() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

int ColorTypeOf(int channels) {
    switch (channels) {
        case 1:
            return PNG_COLOR_TYPE_GRAY;
        case 2:
            return PNG_COLOR_TYPE_GRAY_ALPHA;
        case 4:
            return PNG_COLOR_TYPE_RGB_ALPHA;
        default:
            return PNG_COLOR_TYPE_RGB;
    }
}

}  // namespace

void WriteGridPng(GridSize grid, int channels, const PngRowFiller& fillRow, OutputFile& out,
                  const ProgressCallback& progress) {
    std::vector<uint8_t> row(size_t(channels) * size_t(grid.width));
    PngErrorTrap trap;
    PngWriteHandle handle;
    handle.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &trap, TrapPngError, IgnorePngWarning);
    if (handle.png) {
        handle.info = png_create_info_struct(handle.png);
    }
    if (!handle.png || !handle.info) {
        throw ToolError("cannot write " + out.target() + ": out of memory");
    }

    if (setjmp(trap.jump)) {
        const int error = errno;
        throw ToolError("cannot write " + out.target() + ": " +
                        (std::ferror(out.stream()) && error ? SystemErrorText(error)
                                                            : std::string(trap.message)));
    }
    png_init_io(handle.png, out.stream());
    // libpng refuses to write rows wider than a million pixels unless told
    // otherwise; the format allows 2^31 - 1, more than any grid's width.
    png_set_user_limits(handle.png, 0x7fffffff, 0x7fffffff);
    // Normals and shading vary smoothly but not in steps zlib finds: light
    // compression costs a fraction of the time for almost the same size.
    png_set_compression_level(handle.png, 2);
    png_set_IHDR(handle.png, handle.info, png_uint_32(grid.width), png_uint_32(grid.depth), 8,
                 ColorTypeOf(channels), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(handle.png, handle.info);
    for (int32_t z = 0; z < grid.depth; ++z) {
        fillRow(z, row.data());
        png_write_row(handle.png, row.data());
        if (progress && (z & 63) == 63) {
            progress(double(z + 1) / double(grid.depth));
        }
    }
    png_write_end(handle.png, handle.info);
    if (progress) {
        progress(1.0);
    }
}

}  // namespace gridmesh::tool
