/*
 * Decodes PNG heightmaps with libpng in two ways. Single-channel grey images (8 or 16-bit, lower
 * depths widened) become heights in [0, 1]; 8-bit RGB elevation tiles become float metres. OpenPng
 * and OpenEncodedPng follow the same order: create libpng structs around the open file, read the
 * header after the caller's eight signature bytes, check the colour type, vet the size, set
 * transforms, then wrap the handle in a reader. Each function that makes failing libpng calls
 * first does a setjmp on the handle's trap, and a non-zero return from it is thrown as ToolError
 * with the trap's message. PngRows hides interlacing from both readers.
 */
#include "tools/inputs/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

// Owns the stream and the libpng structs. Members are destroyed after the destructor body, so the
// structs are freed before the file closes.
struct PngHandle {
    FilePtr file;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorTrap trap;

    // info is null when png_create_info_struct failed, so a null pointer is passed for it then.
    ~PngHandle() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
};

std::unique_ptr<PngHandle> CreatePngHandle(const std::string& path, FilePtr file) {
    auto handle = std::make_unique<PngHandle>();
    handle->file = std::move(file);
    // The trap is registered as libpng's error pointer, and its jump buffer is where the error
    // handler returns to.
    handle->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &handle->trap, TrapPngError,
                                         IgnorePngWarning);
    if (handle->png) {
        handle->info = png_create_info_struct(handle->png);
    }
    if (!handle->png || !handle->info) {
        throw ToolError(path + ": out of memory starting the PNG decoder");
    }
    return handle;
}

[[noreturn]] void ThrowPngError(const std::string& path, const PngErrorTrap& trap) {
    throw ToolError(path + ": corrupt or truncated PNG (" + trap.message + ")");
}

PngHeader ReadPngHeader(PngHandle& handle, const std::string& path) {
    PngHeader header;
    // The setjmp must sit in the function making the libpng calls; a libpng error comes back here
    // as a non-zero return.
    if (setjmp(handle.trap.jump)) {
        ThrowPngError(path, handle.trap);
    }
    png_init_io(handle.png, handle.file.get());
    // Open has already read the eight signature bytes from a stream that cannot seek back, so
    // libpng is told to skip them.
    png_set_sig_bytes(handle.png, 8);
    // Let any size through to the caller's size check, which explains the
    // real limit; it runs before png_read_update_info allocates rows.
    png_set_user_limits(handle.png, 0x7fffffff, 0x7fffffff);
    png_read_info(handle.png, handle.info);
    png_get_IHDR(handle.png, handle.info, &header.width, &header.height, &header.bitDepth,
                 &header.colorType, &header.interlace, nullptr, nullptr);
    return header;
}

void RequireGreyPng(const PngHeader& header, const std::string& path) {
    // Only plain grey passes; each other colour type gets a message saying what to change.
    switch (header.colorType) {
        case PNG_COLOR_TYPE_GRAY:
            return;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            throw ToolError(path +
                            ": is a grey PNG with an alpha channel; heightmaps and hole masks "
                            "must be a single grey channel (remove the alpha)");
        case PNG_COLOR_TYPE_PALETTE:
            throw ToolError(path +
                            ": is a colour PNG (palette); heightmaps and hole masks must be "
                            "greyscale, 8 or 16 bits");
        default:
            throw ToolError(path + ": is a colour PNG (" +
                            (header.colorType & PNG_COLOR_MASK_ALPHA ? "RGBA" : "RGB") +
                            "); heightmaps and hole masks must be greyscale, 8 or 16 bits "
                            "(web-map elevation tiles: --encoding terrain-rgb or terrarium)");
    }
}

// Sets up the transforms that give one byte per sample (1, 2 and 4-bit grey
// stretched to 8 bits) or one native uint16 per sample.
int ConfigurePngTransforms(PngHandle& handle, const PngHeader& header, const std::string& path) {
    int passes = 1;
    if (setjmp(handle.trap.jump)) {
        ThrowPngError(path, handle.trap);
    }
    // 1, 2 and 4-bit samples are widened to one byte each, so convertRow only handles 1 or 2 bytes
    // per sample.
    if (header.bitDepth < 8) {
        png_set_expand_gray_1_2_4_to_8(handle.png);
    }
    if (header.bitDepth == 16) {
        // PNG stores 16-bit samples big-endian; swapped here, they are read below with memcpy into
        // uint16_t.
        png_set_swap(handle.png);
    }
    // Must precede png_read_update_info so that png_read_image runs every interlace pass.
    passes = png_set_interlace_handling(handle.png);
    png_read_update_info(handle.png, handle.info);
    return passes;
}

// A PNG's decoded rows in order: one at a time, or for an interlaced image,
// whose rows only come out whole after the last pass, the whole image once.
class PngRows {
public:
    PngRows(std::unique_ptr<PngHandle> handle, const PngHeader& header, size_t rowBytes)
        : handle_(std::move(handle)),
          rowBytes_(rowBytes),
          depth_(header.height),
          interlaced_(header.interlace != PNG_INTERLACE_NONE) {}

    // Row z's bytes, valid until the next call; rows come in order.
    const uint8_t* decode(int32_t z, const std::string& path) {
        // Interlaced images are decoded once, on the first request; later calls return pointers
        // into that buffer.
        if (interlaced_) {
            if (image_.empty()) {
                decodeWholeImage(path);
            }
            return image_.data() + size_t(z) * rowBytes_;
        }
        // rowBytes_ never changes, so only the first call allocates.
        row_.resize(rowBytes_);
        if (setjmp(handle_->trap.jump)) {
            ThrowPngError(path, handle_->trap);
        }
        png_read_row(handle_->png, row_.data(), nullptr);
        return row_.data();
    }

private:
    void decodeWholeImage(const std::string& path) {
        // Example: a 1000 x 1000 16-bit image takes 2,000,000 bytes here.
        image_.resize(rowBytes_ * depth_);
        std::vector<png_bytep> rows(depth_);
        for (size_t z = 0; z < rows.size(); ++z) {
            rows[z] = image_.data() + z * rowBytes_;
        }
        if (setjmp(handle_->trap.jump)) {
            ThrowPngError(path, handle_->trap);
        }
        // png_read_image runs every pass and leaves each row complete.
        png_read_image(handle_->png, rows.data());
    }

    std::unique_ptr<PngHandle> handle_;
    size_t rowBytes_, depth_;
    bool interlaced_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> image_;
};

class PngReader final : public HeightmapReader {
public:
    PngReader(std::string path, std::unique_ptr<PngHandle> handle, const PngHeader& header)
        : HeightmapReader(std::move(path),
                          {static_cast<int32_t>(header.width), static_cast<int32_t>(header.height)},
                          false,
                          (header.bitDepth == 16 ? "16-bit" : "8-bit") + std::string(" PNG")),
          bytesPerSample_(header.bitDepth == 16 ? 2 : 1),
          rows_(std::move(handle), header, size_t(header.width) * size_t(bytesPerSample_)) {}

private:
    void decodeRow(std::span<float> row) override {
        convertRow(rows_.decode(nextRow(), path_), row);
    }

    void convertRow(const uint8_t* samples, std::span<float> row) const {
        if (bytesPerSample_ == 1) {
            for (size_t x = 0; x < row.size(); ++x) {
                // Example: 128 gives about 0.502 and 255 gives 1.0.
                row[x] = float(samples[x]) / 255.0f;
            }
            return;
        }
        for (size_t x = 0; x < row.size(); ++x) {
            uint16_t value;
            // memcpy reads the two bytes without assuming the row buffer is aligned for uint16_t;
            // 65535 gives 1.0.
            std::memcpy(&value, samples + 2 * x, 2);
            row[x] = float(value) / 65535.0f;
        }
    }

    int bytesPerSample_;
    PngRows rows_;
};

}  // namespace

std::unique_ptr<HeightmapReader> OpenPng(const std::string& path, FilePtr file,
                                         const SizeCheck& checkSize) {
    auto handle = CreatePngHandle(path, std::move(file));
    const PngHeader header = ReadPngHeader(*handle, path);
    RequireGreyPng(header, path);
    // libpng caps both sides at 2^31 - 1, so they fit int32_t.
    Vet(checkSize, {int32_t(header.width), int32_t(header.height)}, path);
    ConfigurePngTransforms(*handle, header, path);
    return std::make_unique<PngReader>(path, std::move(handle), header);
}

namespace {

// Web-map elevation tiles: 8-bit RGB(A) pixels that encode metres.
class EncodedPngReader final : public HeightmapReader {
public:
    EncodedPngReader(std::string path, std::unique_ptr<PngHandle> handle, const PngHeader& header,
                     HeightEncoding encoding)
        : HeightmapReader(
              std::move(path),
              {static_cast<int32_t>(header.width), static_cast<int32_t>(header.height)}, true,
              encoding == HeightEncoding::TerrainRgb ? "Terrain-RGB PNG" : "Terrarium PNG"),
          encoding_(encoding),
          rows_(std::move(handle), header, size_t(header.width) * kChannels) {}

private:
    // Palette images are expanded to RGB and alpha is stripped in OpenEncodedPng, so every pixel
    // holds three bytes.
    static constexpr size_t kChannels = 3;  // alpha is stripped

    void decodeRow(std::span<float> row) override {
        const uint8_t* pixels = rows_.decode(nextRow(), path_);
        for (size_t x = 0; x < row.size(); ++x) {
            row[x] = heightOf(pixels + kChannels * x);
        }
    }

    float heightOf(const uint8_t* rgb) const {
        const double r = rgb[0], g = rgb[1], b = rgb[2];
        if (encoding_ == HeightEncoding::TerrainRgb) {
            // Computed in double and rounded once to float. Example: r=1, g=134, b=160 gives
            // 100000 * 0.1 - 10000 = 0 metres.
            return float(-10000.0 + (r * 256.0 * 256.0 + g * 256.0 + b) * 0.1);
        }
        // Example: r=128, g=0, b=0 gives 32768 - 32768 = 0 metres, and b adds fractions of a metre
        // in 1/256 steps.
        return float(r * 256.0 + g + b / 256.0 - 32768.0);
    }

    HeightEncoding encoding_;
    PngRows rows_;
};

void RequireEightBitRgbPng(const PngHeader& header, const std::string& path) {
    // Palette images pass because they are expanded to RGB below, but only 8-bit ones pass the
    // depth check.
    const bool rgb = header.colorType == PNG_COLOR_TYPE_RGB ||
                     header.colorType == PNG_COLOR_TYPE_RGB_ALPHA ||
                     header.colorType == PNG_COLOR_TYPE_PALETTE;
    if (!rgb || header.bitDepth != 8) {
        throw ToolError(path +
                        ": --encoding needs an 8-bit RGB or RGBA PNG (a web-map elevation tile)");
    }
}

}  // namespace

std::unique_ptr<HeightmapReader> OpenEncodedPng(const std::string& path, FilePtr file,
                                                const SizeCheck& checkSize,
                                                HeightEncoding encoding) {
    auto handle = CreatePngHandle(path, std::move(file));
    const PngHeader header = ReadPngHeader(*handle, path);
    RequireEightBitRgbPng(header, path);
    Vet(checkSize, {int32_t(header.width), int32_t(header.height)}, path);
    // Covers the transform calls and png_read_update_info below, which libpng can also fail.
    if (setjmp(handle->trap.jump)) {
        ThrowPngError(path, handle->trap);
    }
    if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(handle->png);
    }
    png_set_strip_alpha(handle->png);
    // Its pass count is not needed here; PngRows decodes interlaced images whole.
    png_set_interlace_handling(handle->png);
    png_read_update_info(handle->png, handle->info);
    return std::make_unique<EncodedPngReader>(path, std::move(handle), header, encoding);
}

}  // namespace gridmesh::tool
