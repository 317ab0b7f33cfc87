#include "tools/outputs/png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>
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

// Where the encoded bytes go: a file, or memory. A failure is reported as
// "<what>: <why>", with the file's own error when writing it failed.
struct PngSink {
    std::string what;                        // "cannot write T", "cannot encode ..."
    OutputFile* file = nullptr;              // png_init_io on its stream
    std::vector<uint8_t>* memory = nullptr;  // else appended here
    std::optional<int> compressionLevel;     // zlib's; unset: libpng's default
};

void AppendPngBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + size);
}

void FlushNothing(png_structp) {}

// The one libpng set-up for every PNG the command writes: 8 bits a
// channel, no interlacing, rows filled one at a time.
void EncodeGridPng(GridSize grid, int channels, const PngRowFiller& fillRow, const PngSink& sink,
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
        throw ToolError(sink.what + ": out of memory");
    }

    if (setjmp(trap.jump)) {
        const int error = errno;
        const bool fileFailed = sink.file && std::ferror(sink.file->stream()) && error;
        throw ToolError(sink.what + ": " +
                        (fileFailed ? SystemErrorText(error) : std::string(trap.message)));
    }
    if (sink.file) {
        png_init_io(handle.png, sink.file->stream());
    } else {
        png_set_write_fn(handle.png, sink.memory, AppendPngBytes, FlushNothing);
    }
    // libpng refuses to write rows wider than a million pixels unless told
    // otherwise; the format allows 2^31 - 1, more than any grid's width.
    png_set_user_limits(handle.png, 0x7fffffff, 0x7fffffff);
    if (sink.compressionLevel) {
        png_set_compression_level(handle.png, *sink.compressionLevel);
    }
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

}  // namespace

void WriteGridPng(GridSize grid, int channels, const PngRowFiller& fillRow, OutputFile& out,
                  const ProgressCallback& progress) {
    // Normals and shading vary smoothly but not in steps zlib finds: light
    // compression costs a fraction of the time for almost the same size.
    EncodeGridPng(grid, channels, fillRow, {"cannot write " + out.target(), &out, nullptr, 2},
                  progress);
}

std::vector<uint8_t> EncodeGridPngInMemory(GridSize grid, int channels, const PngRowFiller& fillRow,
                                           const std::string& what) {
    std::vector<uint8_t> bytes;
    EncodeGridPng(grid, channels, fillRow, {what, nullptr, &bytes, std::nullopt}, {});
    return bytes;
}

}  // namespace gridmesh::tool
