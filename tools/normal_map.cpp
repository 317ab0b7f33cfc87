/*
 * Writes a grid's normals as an 8-bit RGB PNG through libpng, one row at a time. ConvertRow maps
 * each row of normals to bytes through NormalComponentToByte into one reused buffer.
 * PngWriteHandle frees libpng's structures however WriteNormalMap leaves. libpng's errors come
 * back through the setjmp point and leave as a ToolError.
 */
#include "normal_map.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "png_error_trap.h"
#include "tool_error.h"

namespace gridmesh::tool {
namespace {

// Owns the libpng write and info structures, so they are destroyed on a normal return and on a
// thrown ToolError alike; info's address is passed only once it has been created.
struct PngWriteHandle {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriteHandle() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void ConvertRow(const Float3* normals, size_t width, uint8_t* rgb) {
    for (size_t x = 0; x < width; ++x) {
        rgb[3 * x] = NormalComponentToByte(normals[x].x);
        rgb[3 * x + 1] = NormalComponentToByte(normals[x].y);
        rgb[3 * x + 2] = NormalComponentToByte(normals[x].z);
    }
}

}  // namespace

// Example: 0 scales to 128.0 and gives 128; -1 gives 0.5, which truncates to 0; 1 gives 255.5,
// which is clamped to 255.
uint8_t NormalComponentToByte(float component) {
    const float scaled = (component + 1.0f) * 127.5f + 0.5f;
    if (!(scaled > 0.0f)) return 0;  // also NaN
    if (scaled >= 255.0f) return 255;
    return static_cast<uint8_t>(scaled);
}

void WriteNormalMap(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                    const ProgressCallback& progress) {
    const size_t width = size_t(grid.width);
    std::vector<uint8_t> row(3 * width);
    PngErrorTrap trap;
    PngWriteHandle handle;
    handle.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &trap, TrapPngError, IgnorePngWarning);
    if (handle.png) handle.info = png_create_info_struct(handle.png);
    if (!handle.png || !handle.info) throw ToolError("cannot write " + out.target() + ": out of memory");

    // setjmp returns nonzero only when control jumps back through trap.jump. errno is read first,
    // before building the message can change it, and a stream error with errno set is reported
    // instead of libpng's message.
    if (setjmp(trap.jump)) {
        const int error = errno;
        throw ToolError("cannot write " + out.target() + ": " +
                        (std::ferror(out.stream()) && error ? SystemErrorText(error) : std::string(trap.message)));
    }
    png_init_io(handle.png, out.stream());
    // libpng refuses to write rows wider than a million pixels unless told
    // otherwise; the format allows 2^31 - 1, more than any grid's width.
    png_set_user_limits(handle.png, 0x7fffffff, 0x7fffffff);
    // Normals vary smoothly but not in steps zlib finds: light compression
    // costs a fraction of the time for almost the same size.
    png_set_compression_level(handle.png, 2);
    png_set_IHDR(handle.png, handle.info, png_uint_32(grid.width), png_uint_32(grid.depth), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(handle.png, handle.info);
    for (int32_t z = 0; z < grid.depth; ++z) {
        ConvertRow(normals.data() + size_t(z) * width, width, row.data());
        png_write_row(handle.png, row.data());
        // Reports after every 64th row: for a depth of 200, after rows 64, 128 and 192, and then
        // 1.0 once png_write_end has finished.
        if (progress && (z & 63) == 63) progress(double(z + 1) / double(grid.depth));
    }
    png_write_end(handle.png, handle.info);
    if (progress) progress(1.0);
}

}  // namespace gridmesh::tool
