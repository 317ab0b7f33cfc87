#include "tools/inputs/raw_reader.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

static_assert(std::endian::native == std::endian::little,
              "raw samples are copied as they lie in memory: a little-endian machine is assumed");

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

}  // namespace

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

}  // namespace gridmesh::tool
