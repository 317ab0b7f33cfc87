/*
 * Parses Netpbm greyscale files after the caller has consumed the 'P' and the kind digit. OpenPgm
 * reads width, height and maximum value as decimal tokens, vets the size, checks the remaining
 * length and hands the stream to PgmReader. PgmReader decodes one row per call, from big-endian
 * binary bytes (P5) or decimal text (P2). It divides each sample by the maximum value, so heights
 * fall in [0, 1]. The header helpers and the reader share the stream position, so the whole header
 * must be consumed before the first row is read.
 */
#include "tools/inputs/pgm_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

// Skips white space and '#' comments; returns the next character, unread.
int PeekPastSpaceAndComments(std::FILE* file) {
    for (;;) {
        int c = std::getc(file);
        if (c == '#') {
            // A comment runs to the line end; the line-end character itself is consumed, and the
            // loop goes on skipping space.
            while (c != '\n' && c != '\r' && c != EOF) {
                c = std::getc(file);
            }
            continue;
        }
        if (c == EOF || !std::isspace(c)) {
            if (c != EOF) {
                // The first character of the token is pushed back, so ReadDecimal reads the number
                // from its first digit.
                std::ungetc(c, file);
            }
            return c;
        }
    }
}

// Reads a decimal number; nullopt when the next token is not one (or EOF).
std::optional<uint64_t> ReadDecimal(std::FILE* file) {
    int c = PeekPastSpaceAndComments(file);
    // On a non-digit nothing is consumed beyond the white space, so the caller's error describes
    // the token as it stands.
    if (c == EOF || !std::isdigit(c)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    while ((c = std::getc(file)) != EOF && std::isdigit(c)) {
        value = value * 10 + uint64_t(c - '0');
        // Stopping once the value passes 0xffffffff keeps uint64_t from overflowing. For example,
        // "4294967296" gives nullopt, with its digits already consumed.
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
    // ReadDecimal never returns more than 0xffffffff, so the value fits uint32_t.
    return static_cast<uint32_t>(*value);
}

class PgmReader final : public HeightmapReader {
public:
    // Two bytes per sample once the maximum exceeds 255, as Netpbm lays out 16-bit samples. The
    // maximum also picks the format name.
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
        // The buffer is kept between rows and resized only when a row's byte count differs.
        if (rowBuffer_.size() != rowBytes) {
            rowBuffer_.resize(rowBytes);
        }
        // Any short read, whether at end of file or on a read error, is reported as truncation at
        // the current row.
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
            // End of file before a sample is truncation, while a non-numeric token is corruption.
            if (next == EOF) {
                ThrowTruncated(path_, nextRow(), size().depth);
            }
            auto value = ReadDecimal(file_.get());
            if (!value) {
                throw ToolError(path_ + ": corrupt PGM: expected a sample value at (" +
                                std::to_string(x) + ", " + std::to_string(nextRow()) + ")");
            }
            // The value is never above 0xffffffff here; values over the header's maximum are
            // refused in normalise.
            row[x] = normalise(static_cast<uint32_t>(std::min<uint64_t>(*value, 0xffffffffu)), x);
        }
    }

    float normalise(uint32_t value, size_t x) const {
        // Example: with a maximum of 1000, a sample of 500 becomes 0.5 and 1001 is refused.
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
    // With no count of remaining bytes the length is unknown, so the check is skipped and
    // truncation shows up only while rows are read.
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
        // Names the first incomplete row. Example: width 100 at 1 byte per sample with 250 bytes
        // left reports row 2.
        ThrowTruncated(path, int32_t(*left / rowBytes), size.depth);
    }
}

}  // namespace

std::unique_ptr<HeightmapReader> OpenPgm(const std::string& path, FilePtr file, char kind,
                                         const SizeCheck& checkSize) {
    // P3 and P6 are colour PPM and get their own message.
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
    // Zero would divide by zero in normalise; 65535 is the largest that two bytes hold.
    if (maxValue == 0 || maxValue > 65535) {
        throw ToolError(path + ": corrupt PGM header (maximum value " + std::to_string(maxValue) +
                        " is outside 1..65535)");
    }
    // GridSize holds int32_t, so larger sides would wrap negative.
    if (width > 0x7fffffffu || depth > 0x7fffffffu) {
        throw ToolError(path + ": PGM size " + std::to_string(width) + "x" + std::to_string(depth) +
                        " does not fit a 32-bit grid");
    }
    const GridSize size{int32_t(width), int32_t(depth)};
    // The size is vetted before the stream is read further or any row is allocated.
    Vet(checkSize, size, path);
    const bool ascii = kind == '2';
    // A single white-space character separates the header from binary samples.
    if (!ascii && !std::isspace(std::getc(file.get()))) {
        throw ToolError(path + ": corrupt PGM header (no white space after the maximum value)");
    }
    // Runs after that separator byte, so BytesLeft counts only sample bytes.
    RequirePgmSampleBytes(file.get(), path, size, maxValue > 255 ? 2 : 1, ascii);
    return std::make_unique<PgmReader>(path, std::move(file), size, maxValue, ascii);
}

}  // namespace gridmesh::tool
