// Helpers for the gridmesh command's tests: a scratch directory and writers
// for tiny fixture files of every input format.
#pragma once

#include <png.h>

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
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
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
        for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write fixture " + path);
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
    for (int z = 0; z < depth; ++z) rowPointers.push_back(rows.data() + size_t(z) * rowBytes);
    std::vector<png_color> palette(256);
    for (int k = 0; k < 256; ++k) palette[size_t(k)] = {png_byte(k), png_byte(k), png_byte(k)};

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write fixture " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(depth), bitDepth, colorType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 256);
    png_write_info(png, info);
    if (bitDepth == 16) png_set_swap(png);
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
inline std::string PgmBytes(int width, int depth, int maxValue, const std::vector<uint16_t>& samples,
                            bool text = false) {
    std::string bytes = std::string(text ? "P2" : "P5") + "\n# fixture\n" + std::to_string(width) + " " +
                        std::to_string(depth) + "\n" + std::to_string(maxValue) + "\n";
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

// Decodes an 8-bit RGB PNG into interleaved bytes (libpng's simplified API).
inline std::vector<uint8_t> ReadRgbPng(const std::string& path, int& width, int& depth) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error(image.message);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) throw std::runtime_error(image.message);
    width = int(image.width);
    depth = int(image.height);
    return pixels;
}

}  // namespace gridmesh::tool::testing
