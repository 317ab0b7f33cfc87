// Helpers for the gridmesh command's tests: a scratch directory and writers
// for tiny fixture files of every input format.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace gridmesh::tool::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with its contents.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "gridmesh-tools-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

    // Names of the entries, temporary files included.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

private:
    fs::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write fixture " + path);
    }
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PNG of `channels` interleaved samples per pixel, 8 or 16 bits each.
// `colorType` is a PNG_COLOR_TYPE_*; palette images get a grey ramp palette.
inline void WritePng(const std::string& path, int width, int depth, int bitDepth, int colorType,
                     const std::vector<uint16_t>& samples, bool interlaced = false) {
    // Every C++ object exists before setjmp, so a libpng error jumps over none.
    const size_t bytesPerSample = bitDepth == 16 ? 2 : 1;
    const size_t rowBytes = samples.size() / size_t(depth) * bytesPerSample;
    std::vector<uint8_t> rows(samples.size() * bytesPerSample);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (bytesPerSample == 2) {
            std::memcpy(&rows[2 * i], &samples[i], 2);
        } else {
            rows[i] = uint8_t(samples[i]);
        }
    }
    std::vector<png_bytep> rowPointers;
    for (int z = 0; z < depth; ++z) {
        rowPointers.push_back(rows.data() + size_t(z) * rowBytes);
    }
    std::vector<png_color> palette(256);
    for (int k = 0; k < 256; ++k) {
        palette[size_t(k)] = {png_byte(k), png_byte(k), png_byte(k)};
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        throw std::runtime_error("cannot write fixture " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(depth), bitDepth, colorType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette.data(), 256);
    }
    png_write_info(png, info);
    if (bitDepth == 16) {
        png_set_swap(png);
    }
    png_write_image(png, rowPointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

inline void WriteGreyPng(const std::string& path, int width, int depth, int bitDepth,
                         const std::vector<uint16_t>& samples, bool interlaced = false) {
    WritePng(path, width, depth, bitDepth, PNG_COLOR_TYPE_GRAY, samples, interlaced);
}

// Binary (P5) or text (P2) PGM; two-byte binary samples are big-endian.
inline std::string PgmBytes(int width, int depth, int maxValue,
                            const std::vector<uint16_t>& samples, bool text = false) {
    std::string bytes = std::string(text ? "P2" : "P5") + "\n# fixture\n" + std::to_string(width) +
                        " " + std::to_string(depth) + "\n" + std::to_string(maxValue) + "\n";
    for (uint16_t v : samples) {
        if (text) {
            bytes += std::to_string(v) + " ";
        } else if (maxValue > 255) {
            bytes += char(v >> 8);
            bytes += char(v & 0xff);
        } else {
            bytes += char(v);
        }
    }
    return bytes;
}

inline std::string RawBytes(const std::vector<uint16_t>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

inline std::string RawBytes(const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
}

// Decodes an 8-bit RGB PNG into interleaved bytes. libpng's size limits
// are lifted, so images wider than a million pixels read too.
inline std::vector<uint8_t> ReadRgbPng(const std::string& path, int& width, int& depth) {
    // Every C++ object exists before setjmp, so a libpng error jumps over none.
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        throw std::runtime_error("libpng failed reading " + path);
    }
    png_init_io(png, file);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const bool rgb8 =
        png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(png, info) == 8;
    width = int(png_get_image_width(png, info));
    depth = int(png_get_image_height(png, info));
    if (rgb8) {
        pixels.resize(size_t(width) * size_t(depth) * 3);
        for (int z = 0; z < depth; ++z) {
            rows.push_back(pixels.data() + size_t(z) * size_t(width) * 3);
        }
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    if (!rgb8) {
        throw std::runtime_error(path + " is not an 8-bit RGB PNG");
    }
    return pixels;
}

// `png` (a whole PNG file) with the width and height in its IHDR chunk
// replaced and the chunk's checksum fixed: a tiny file that declares any size.
inline std::string WithDeclaredPngSize(std::string png, uint32_t width, uint32_t height) {
    const size_t type = png.find("IHDR");
    if (type == std::string::npos) {
        throw std::runtime_error("no IHDR chunk");
    }
    for (int k = 0; k < 4; ++k) {
        png[type + 4 + size_t(k)] = char(width >> (24 - 8 * k));
        png[type + 8 + size_t(k)] = char(height >> (24 - 8 * k));
    }
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + type), 4 + 13);
    for (int k = 0; k < 4; ++k) {
        png[type + 17 + size_t(k)] = char(crc >> (24 - 8 * k));
    }
    return png;
}

}  // namespace gridmesh::tool::testing
