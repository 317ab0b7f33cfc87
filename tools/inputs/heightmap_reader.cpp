#include "tools/inputs/heightmap_reader.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/file_name.h"
#include "tools/outputs/png_error_trap.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

static_assert(std::endian::native == std::endian::little,
              "raw samples are copied as they lie in memory: a little-endian machine is assumed");

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr OpenForReading(const std::string& path) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw ToolError("cannot open " + path + ": " + SystemErrorText(errno));
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw ToolError(path + ": is a directory, not an image");
    }
    return file;
}

// Bytes left from the read position of a regular file; nullopt for a pipe
// or device, whose length is not known up front.
std::optional<int64_t> BytesLeft(std::FILE* file) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const long position = std::ftell(file);
    if (position < 0) {
        return std::nullopt;
    }
    return std::max<int64_t>(0, int64_t(info.st_size) - position);
}

void Vet(const SizeCheck& checkSize, GridSize size, const std::string& path) {
    if (checkSize) {
        checkSize(size, path);
    }
}

[[noreturn]] void ThrowTruncated(const std::string& path, int32_t row, int32_t depth) {
    throw ToolError(path + ": truncated: the data ends in row " + std::to_string(row) + " of " +
                    std::to_string(depth));
}

// ---- PNG -------------------------------------------------------------------

struct PngHandle {
    FilePtr file;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrorTrap trap;

    ~PngHandle() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
};

std::unique_ptr<PngHandle> CreatePngHandle(const std::string& path, FilePtr file) {
    auto handle = std::make_unique<PngHandle>();
    handle->file = std::move(file);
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
    if (setjmp(handle.trap.jump)) {
        ThrowPngError(path, handle.trap);
    }
    png_init_io(handle.png, handle.file.get());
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
    if (header.bitDepth < 8) {
        png_set_expand_gray_1_2_4_to_8(handle.png);
    }
    if (header.bitDepth == 16) {
        png_set_swap(handle.png);
    }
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
        if (interlaced_) {
            if (image_.empty()) {
                decodeWholeImage(path);
            }
            return image_.data() + size_t(z) * rowBytes_;
        }
        row_.resize(rowBytes_);
        if (setjmp(handle_->trap.jump)) {
            ThrowPngError(path, handle_->trap);
        }
        png_read_row(handle_->png, row_.data(), nullptr);
        return row_.data();
    }

private:
    void decodeWholeImage(const std::string& path) {
        image_.resize(rowBytes_ * depth_);
        std::vector<png_bytep> rows(depth_);
        for (size_t z = 0; z < rows.size(); ++z) {
            rows[z] = image_.data() + z * rowBytes_;
        }
        if (setjmp(handle_->trap.jump)) {
            ThrowPngError(path, handle_->trap);
        }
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
                row[x] = float(samples[x]) / 255.0f;
            }
            return;
        }
        for (size_t x = 0; x < row.size(); ++x) {
            uint16_t value;
            std::memcpy(&value, samples + 2 * x, 2);
            row[x] = float(value) / 65535.0f;
        }
    }

    int bytesPerSample_;
    PngRows rows_;
};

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
            return float(-10000.0 + (r * 256.0 * 256.0 + g * 256.0 + b) * 0.1);
        }
        return float(r * 256.0 + g + b / 256.0 - 32768.0);
    }

    HeightEncoding encoding_;
    PngRows rows_;
};

void RequireEightBitRgbPng(const PngHeader& header, const std::string& path) {
    const bool rgb = header.colorType == PNG_COLOR_TYPE_RGB ||
                     header.colorType == PNG_COLOR_TYPE_RGB_ALPHA ||
                     header.colorType == PNG_COLOR_TYPE_PALETTE;
    if (!rgb || header.bitDepth != 8) {
        throw ToolError(path +
                        ": --encoding needs an 8-bit RGB or RGBA PNG (a web-map elevation tile)");
    }
}

std::unique_ptr<HeightmapReader> OpenEncodedPng(const std::string& path, FilePtr file,
                                                const SizeCheck& checkSize,
                                                HeightEncoding encoding) {
    auto handle = CreatePngHandle(path, std::move(file));
    const PngHeader header = ReadPngHeader(*handle, path);
    RequireEightBitRgbPng(header, path);
    Vet(checkSize, {int32_t(header.width), int32_t(header.height)}, path);
    if (setjmp(handle->trap.jump)) {
        ThrowPngError(path, handle->trap);
    }
    if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(handle->png);
    }
    png_set_strip_alpha(handle->png);
    png_set_interlace_handling(handle->png);
    png_read_update_info(handle->png, handle->info);
    return std::make_unique<EncodedPngReader>(path, std::move(handle), header, encoding);
}

// ---- PGM -------------------------------------------------------------------

// Skips white space and '#' comments; returns the next character, unread.
int PeekPastSpaceAndComments(std::FILE* file) {
    for (;;) {
        int c = std::getc(file);
        if (c == '#') {
            while (c != '\n' && c != '\r' && c != EOF) {
                c = std::getc(file);
            }
            continue;
        }
        if (c == EOF || !std::isspace(c)) {
            if (c != EOF) {
                std::ungetc(c, file);
            }
            return c;
        }
    }
}

// Reads a decimal number; nullopt when the next token is not one (or EOF).
std::optional<uint64_t> ReadDecimal(std::FILE* file) {
    int c = PeekPastSpaceAndComments(file);
    if (c == EOF || !std::isdigit(c)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    while ((c = std::getc(file)) != EOF && std::isdigit(c)) {
        value = value * 10 + uint64_t(c - '0');
        if (value > 0xffffffffu) {
            return std::nullopt;
        }
    }
    if (c != EOF) {
        std::ungetc(c, file);
    }
    return value;
}

uint32_t ReadPgmHeaderField(std::FILE* file, const std::string& path, const char* field) {
    auto value = ReadDecimal(file);
    if (!value) {
        throw ToolError(path + ": corrupt PGM header (no valid " + std::string(field) + ")");
    }
    return static_cast<uint32_t>(*value);
}

class PgmReader final : public HeightmapReader {
public:
    PgmReader(std::string path, FilePtr file, GridSize size, uint32_t maxValue, bool ascii)
        : HeightmapReader(std::move(path), size, false,
                          ascii ? "ASCII PGM" : (maxValue > 255 ? "16-bit PGM" : "8-bit PGM")),
          file_(std::move(file)),
          maxValue_(maxValue),
          ascii_(ascii),
          bytesPerSample_(maxValue > 255 ? 2 : 1) {}

private:
    void decodeRow(std::span<float> row) override {
        if (ascii_) {
            readTextRow(row);
        } else {
            readBinaryRow(row);
        }
    }

    void readBinaryRow(std::span<float> row) {
        const size_t rowBytes = row.size() * bytesPerSample_;
        if (rowBuffer_.size() != rowBytes) {
            rowBuffer_.resize(rowBytes);
        }
        if (std::fread(rowBuffer_.data(), 1, rowBytes, file_.get()) != rowBytes) {
            ThrowTruncated(path_, nextRow(), size().depth);
        }
        for (size_t x = 0; x < row.size(); ++x) {
            // Two-byte samples are big-endian.
            const uint32_t value = bytesPerSample_ == 1
                                       ? rowBuffer_[x]
                                       : uint32_t(rowBuffer_[2 * x]) << 8 | rowBuffer_[2 * x + 1];
            row[x] = normalise(value, x);
        }
    }

    void readTextRow(std::span<float> row) {
        for (size_t x = 0; x < row.size(); ++x) {
            const int next = PeekPastSpaceAndComments(file_.get());
            if (next == EOF) {
                ThrowTruncated(path_, nextRow(), size().depth);
            }
            auto value = ReadDecimal(file_.get());
            if (!value) {
                throw ToolError(path_ + ": corrupt PGM: expected a sample value at (" +
                                std::to_string(x) + ", " + std::to_string(nextRow()) + ")");
            }
            row[x] = normalise(static_cast<uint32_t>(std::min<uint64_t>(*value, 0xffffffffu)), x);
        }
    }

    float normalise(uint32_t value, size_t x) const {
        if (value > maxValue_) {
            throw ToolError(path_ + ": corrupt PGM: sample " + std::to_string(value) + " at (" +
                            std::to_string(x) + ", " + std::to_string(nextRow()) +
                            ") exceeds the header's maximum " + std::to_string(maxValue_));
        }
        return float(value) / float(maxValue_);
    }

    FilePtr file_;
    uint32_t maxValue_;
    bool ascii_;
    int bytesPerSample_;
    std::vector<uint8_t> rowBuffer_;
};

// Refuses a regular file too short for the samples its header declares,
// before the caller allocates a grid for them.
void RequirePgmSampleBytes(std::FILE* file, const std::string& path, GridSize size,
                           int bytesPerSample, bool ascii) {
    const std::optional<int64_t> left = BytesLeft(file);
    if (!left) {
        return;
    }
    if (ascii) {
        // Each text sample takes a digit and the white space before it.
        if (*left < 2 * size.samples() - 1) {
            throw ToolError(path + ": truncated: " + std::to_string(*left) +
                            " bytes of text cannot hold the " + FormatGridSize(size) +
                            " samples the header declares");
        }
        return;
    }
    const int64_t rowBytes = int64_t{size.width} * bytesPerSample;
    if (*left < rowBytes * size.depth) {
        ThrowTruncated(path, int32_t(*left / rowBytes), size.depth);
    }
}

std::unique_ptr<HeightmapReader> OpenPgm(const std::string& path, FilePtr file, char kind,
                                         const SizeCheck& checkSize) {
    if (kind == '3' || kind == '6') {
        throw ToolError(
            path + ": is a colour PPM image; heightmaps and hole masks must be greyscale (PGM)");
    }
    if (kind != '2' && kind != '5') {
        throw ToolError(path + ": is a Netpbm P" + std::string(1, kind) +
                        " file; only greyscale PGM (P5 binary or P2 text) is read");
    }
    const uint32_t width = ReadPgmHeaderField(file.get(), path, "width");
    const uint32_t depth = ReadPgmHeaderField(file.get(), path, "height");
    const uint32_t maxValue = ReadPgmHeaderField(file.get(), path, "maximum value");
    if (maxValue == 0 || maxValue > 65535) {
        throw ToolError(path + ": corrupt PGM header (maximum value " + std::to_string(maxValue) +
                        " is outside 1..65535)");
    }
    if (width > 0x7fffffffu || depth > 0x7fffffffu) {
        throw ToolError(path + ": PGM size " + std::to_string(width) + "x" + std::to_string(depth) +
                        " does not fit a 32-bit grid");
    }
    const GridSize size{int32_t(width), int32_t(depth)};
    Vet(checkSize, size, path);
    const bool ascii = kind == '2';
    // A single white-space character separates the header from binary samples.
    if (!ascii && !std::isspace(std::getc(file.get()))) {
        throw ToolError(path + ": corrupt PGM header (no white space after the maximum value)");
    }
    RequirePgmSampleBytes(file.get(), path, size, maxValue > 255 ? 2 : 1, ascii);
    return std::make_unique<PgmReader>(path, std::move(file), size, maxValue, ascii);
}

// ---- Raw -------------------------------------------------------------------

[[noreturn]] void ThrowRawLength(const std::string& path, GridSize size, bool floats,
                                 const std::string& actual) {
    const int64_t expected = size.samples() * (floats ? 4 : 2);
    throw ToolError(path + ": --size " + FormatGridSize(size) + " needs " +
                    std::to_string(expected) + " bytes of " + (floats ? "float32" : "16-bit") +
                    " samples, the file has " + actual);
}

class RawReader final : public HeightmapReader {
public:
    RawReader(std::string path, FilePtr file, GridSize size, bool floats)
        : HeightmapReader(std::move(path), size, floats, floats ? "float32 raw" : "16-bit raw"),
          file_(std::move(file)),
          seekable_(BytesLeft(file_.get()).has_value()) {}

    bool readsAnyRow() const override { return seekable_; }

    void readRowPart(int32_t z, int32_t x, std::span<float> row) override {
        if (!seekable_) {
            HeightmapReader::readRowPart(z, x, row);
        }
        const off_t sampleBytes = storesFloats() ? 4 : 2;
        if (fseeko(file_.get(), (off_t(z) * size().width + x) * sampleBytes, SEEK_SET) != 0) {
            throw ToolError("cannot read " + path_ + ": " + SystemErrorText(errno));
        }
        decode(row, x, z);
        continueAfterRow(z);
    }

private:
    void decodeRow(std::span<float> row) override {
        decode(row, 0, nextRow());
        if (nextRow() + 1 == size().depth) {
            requireEnd();
        }
    }

    void readRowBytes(void* destination, size_t bytes) {
        if (std::fread(destination, 1, bytes, file_.get()) != bytes) {
            // The length was checked at open; a short read is an I/O fault.
            if (std::ferror(file_.get())) {
                throw ToolError("cannot read " + path_ + ": " + SystemErrorText(errno));
            }
            ThrowTruncated(path_, nextRow(), size().depth);
        }
    }

    // Data past the last row means --size is wrong (a regular file's length
    // was checked at open; a pipe's shows only here).
    void requireEnd() {
        if (std::getc(file_.get()) != EOF) {
            ThrowRawLength(path_, size(), storesFloats(), "more");
        }
    }

    // Decodes samples from the read position: those of row `z` from column `x0` on.
    void decode(std::span<float> row, int32_t x0, int32_t z) {
        if (storesFloats()) {
            readRowBytes(row.data(), row.size_bytes());
            requireFinite(row, x0, z);
        } else {
            samples_.resize(row.size());
            readRowBytes(samples_.data(), samples_.size() * sizeof(uint16_t));
            for (size_t x = 0; x < row.size(); ++x) {
                row[x] = float(samples_[x]) / 65535.0f;
            }
        }
    }

    void requireFinite(std::span<const float> row, int32_t x0, int32_t z) const {
        for (size_t x = 0; x < row.size(); ++x) {
            // NaN is nodata, a hole; infinity has no place in a mesh.
            if (std::isinf(row[x])) {
                throw ToolError(path_ + ": the height at (" + std::to_string(x0 + int64_t(x)) +
                                ", " + std::to_string(z) +
                                ") is infinite; float heights must be finite "
                                "(or NaN for nodata)");
            }
        }
    }

    FilePtr file_;
    bool seekable_;
    std::vector<uint16_t> samples_;
};

std::unique_ptr<HeightmapReader> OpenRaw(const std::string& path, FilePtr file,
                                         std::optional<GridSize> rawSize,
                                         const SizeCheck& checkSize) {
    // The command line refuses raw input without --size before this; other
    // callers of Open get the same message rather than an empty optional.
    if (!rawSize) {
        throw UsageError(path + " is headerless raw data: give its grid size with --size WxD");
    }
    Vet(checkSize, *rawSize, path);
    const bool floats = !HasExtension(path, ".r16");
    const int64_t expected = rawSize->samples() * (floats ? 4 : 2);
    // A pipe's length is known only at its end: RawReader checks it there.
    const std::optional<int64_t> actual = BytesLeft(file.get());
    if (actual && *actual != expected) {
        ThrowRawLength(path, *rawSize, floats, std::to_string(*actual));
    }
    return std::make_unique<RawReader>(path, std::move(file), *rawSize, floats);
}

// Reads up to `size` bytes, fewer only at the end of the data.
size_t ReadUpTo(std::FILE* file, const std::string& path, unsigned char* bytes, size_t size) {
    const size_t got = std::fread(bytes, 1, size, file);
    if (got < size && std::ferror(file)) {
        throw ToolError("cannot read " + path + ": " + SystemErrorText(errno));
    }
    return got;
}

}  // namespace

void HeightmapReader::readRowPart(int32_t, int32_t, std::span<float>) {
    throw ToolError("internal error: " + path_ + " is read row after row only");
}

bool IsRawHeightPath(std::string_view path) {
    return HasExtension(path, ".r16") || HasExtension(path, ".r32") || HasExtension(path, ".f32");
}

std::unique_ptr<HeightmapReader> HeightmapReader::Open(const std::string& path,
                                                       std::optional<GridSize> rawSize,
                                                       const SizeCheck& checkSize,
                                                       HeightEncoding encoding) {
    FilePtr file = OpenForReading(path);
    if (IsRawHeightPath(path)) {
        return OpenRaw(path, std::move(file), rawSize, checkSize);
    }

    // The signature is read in two steps, never seeking back, so a pipe
    // works: two bytes tell a PGM, a PNG needs all eight.
    unsigned char signature[8] = {};
    const size_t got = ReadUpTo(file.get(), path, signature, 2);
    if (got == 0) {
        throw ToolError(path + ": is empty");
    }
    if (got == 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '7') {
        return OpenPgm(path, std::move(file), char(signature[1]), checkSize);
    }
    if (got == 2 && ReadUpTo(file.get(), path, signature + 2, 6) == 6 &&
        png_sig_cmp(signature, 0, sizeof signature) == 0) {
        return encoding == HeightEncoding::Grey
                   ? OpenPng(path, std::move(file), checkSize)
                   : OpenEncodedPng(path, std::move(file), checkSize, encoding);
    }
    if (encoding != HeightEncoding::Grey) {
        throw ToolError(path + ": --encoding applies to PNG images only");
    }
    throw ToolError(path +
                    ": not a PNG or PGM image (headerless raw heights need the extension "
                    ".r16, .r32 or .f32)");
}

}  // namespace gridmesh::tool
