// Decoding every input format, and the one-line errors for bad files.
#include "tools/inputs/heightmap_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

using testing::PgmBytes;
using testing::RawBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// Sizes the buffer from the reader's header, then asks for rows in order from z = 0, each filling
// the next width-wide slice. For a 3 x 2 grid that is 6 floats, with row 1 at indices 3..5. Errors
// from Open or readRow pass straight out, and the bad-file test relies on that.
std::vector<float> ReadAll(const std::string& path,
                           std::optional<GridSize> rawSize = std::nullopt) {
    auto reader = HeightmapReader::Open(path, rawSize);
    const GridSize size = reader->size();
    std::vector<float> heights(size_t(size.samples()));
    for (int32_t z = 0; z < size.depth; ++z) {
        reader->readRow(
            std::span(heights).subspan(size_t(z) * size_t(size.width), size_t(size.width)));
    }
    return heights;
}

// Builds the expected heights by dividing each integer sample by the format's maximum, e.g. 128 /
// 255.0f for the 8-bit grid. The grids are compared with EXPECT_EQ, so the reader must yield
// exactly these float quotients.
std::vector<float> Normalised(const std::vector<uint16_t>& samples, float maximum) {
    std::vector<float> heights;
    for (uint16_t v : samples) {
        heights.push_back(float(v) / maximum);
    }
    return heights;
}

// A 3 x 2 grid whose samples reach both ends of each format's range and
// differ per position, so a swapped row, column or byte shows.
const std::vector<uint16_t> k8Bit = {0, 255, 17, 128, 1, 254};
// 258 is 0x0102 and 65280 is 0xFF00, so reading either with its bytes swapped gives a different
// value (258 would become 513).
const std::vector<uint16_t> k16Bit = {0, 65535, 258, 32768, 1, 65280};

// write creates the file at the given path, and expected is the whole decoded grid. floats is what
// storesFloats must report. rawSize goes to Open and is set only for the headerless raw formats.
struct FormatCase {
    std::string name;
    std::function<void(const std::string&)> write;
    std::vector<float> expected;
    std::string formatName;
    bool floats = false;
    std::optional<GridSize> rawSize = std::nullopt;
};

// Each case writes a 3 x 2 file, then checks what Open reports from the header alone (size, format
// name, float flag) before ReadAll reopens the file and compares every sample. The comparison is
// exact, so decoded values must equal the expected division or float bit for bit.
TEST(HeightmapReader, DecodesEveryFormatToTheSameGrid) {
    const std::vector<float> floats = {-3.5f, 0.0f, 1e6f, 0.25f, -0.0f, 7.125f};
    // A maximum of 1000 is still expected as "16-bit PGM", so any maximum above 255 uses two-byte
    // samples. These samples are divided by 1000, not by 65535.
    const std::vector<uint16_t> maxval1000 = {0, 1000, 1, 500, 999, 250};
    // The interlaced PNG must decode to the same grid as the plain one. "HEIGHTS.R32" expects
    // "float32 raw" like heights.f32, so an upper-case .R32 extension is read the same way as
    // .f32.
    const std::vector<FormatCase> cases = {
        {"grey8.png", [](auto& p) { testing::WriteGreyPng(p, 3, 2, 8, k8Bit); },
         Normalised(k8Bit, 255.0f), "8-bit PNG"},
        {"grey16.png", [](auto& p) { testing::WriteGreyPng(p, 3, 2, 16, k16Bit); },
         Normalised(k16Bit, 65535.0f), "16-bit PNG"},
        {"interlaced16.png", [](auto& p) { testing::WriteGreyPng(p, 3, 2, 16, k16Bit, true); },
         Normalised(k16Bit, 65535.0f), "16-bit PNG"},
        {"grey8.pgm", [](auto& p) { WriteBytes(p, PgmBytes(3, 2, 255, k8Bit)); },
         Normalised(k8Bit, 255.0f), "8-bit PGM"},
        {"grey16.pgm", [](auto& p) { WriteBytes(p, PgmBytes(3, 2, 65535, k16Bit)); },
         Normalised(k16Bit, 65535.0f), "16-bit PGM"},
        {"maxval1000.pgm", [&](auto& p) { WriteBytes(p, PgmBytes(3, 2, 1000, maxval1000)); },
         Normalised(maxval1000, 1000.0f), "16-bit PGM"},
        {"text.pgm", [](auto& p) { WriteBytes(p, PgmBytes(3, 2, 65535, k16Bit, true)); },
         Normalised(k16Bit, 65535.0f), "ASCII PGM"},
        {"heights.r16", [](auto& p) { WriteBytes(p, RawBytes(k16Bit)); },
         Normalised(k16Bit, 65535.0f), "16-bit raw", false, GridSize{3, 2}},
        {"heights.f32", [&](auto& p) { WriteBytes(p, RawBytes(floats)); }, floats, "float32 raw",
         true, GridSize{3, 2}},
        {"HEIGHTS.R32", [&](auto& p) { WriteBytes(p, RawBytes(floats)); }, floats, "float32 raw",
         true, GridSize{3, 2}},
    };
    ScratchDir dir;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        c.write(path);
        auto reader = HeightmapReader::Open(path, c.rawSize);
        EXPECT_EQ(reader->size(), (GridSize{3, 2}));
        EXPECT_EQ(reader->formatName(), c.formatName);
        EXPECT_EQ(reader->storesFloats(), c.floats);
        EXPECT_EQ(ReadAll(path, c.rawSize), c.expected);
    }
}

// Eight 1-bit pixels pack into one byte, most significant bit first, so 0b10110000 yields
// 1,0,1,1,0,0,0,0. Each bit must come out as a full 0.0 or 1.0, not as 1/255.
TEST(HeightmapReader, LowBitDepthGreyIsStretchedToTheFullRange) {
    ScratchDir dir;
    const std::string path = dir.file("one-bit.png");
    testing::WritePng(path, 8, 1, 1, PNG_COLOR_TYPE_GRAY, {0b10110000});
    const std::vector<float> expected = {1, 0, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(ReadAll(path), expected);
}

// A raw file has no header to give its dimensions, so without a size Open throws UsageError rather
// than guessing a shape from the byte count.
TEST(HeightmapReader, RawWithoutSizeIsAUsageError) {
    ScratchDir dir;
    WriteBytes(dir.file("h.r16"), RawBytes(k16Bit));
    EXPECT_THROW(HeightmapReader::Open(dir.file("h.r16"), std::nullopt), UsageError);
}

// A null write leaves the path uncreated. message only has to appear somewhere in the error text.
struct BadFileCase {
    std::string name;
    std::function<void(const std::string&)> write;  // none: the file does not exist
    std::string message;
    std::optional<GridSize> rawSize = std::nullopt;
};

// Writes a 64 x 64 16-bit PNG whose samples vary (uint16_t wraps i * 7919 modulo 65536), so its
// data is long enough that cutting it in half ends inside the image data. Returns the file's bytes
// for the caller to damage.
std::string TruncatedPng(const std::string& path) {
    std::vector<uint16_t> samples(64 * 64);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = uint16_t(i * 7919);
    }
    testing::WriteGreyPng(path, 64, 64, 16, samples);
    return testing::ReadBytes(path);
}

// Every case must throw a ToolError whose text holds the expected fault, names the file's path and
// fits on one line.
TEST(HeightmapReader, RejectsBadFilesWithAMessageNamingTheFault) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<BadFileCase> cases = {
        {"missing.png", nullptr, "cannot open"},
        {"empty.png", [](auto& p) { WriteBytes(p, ""); }, "is empty"},
        {"notes.txt", [](auto& p) { WriteBytes(p, "hello, world"); }, "not a PNG or PGM image"},
        {"rgb.png",
         [](auto& p) {
             testing::WritePng(p, 2, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6});
         },
         "is a colour PNG (RGB)"},
        {"rgba.png",
         [](auto& p) {
             testing::WritePng(p, 1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 4});
         },
         "is a colour PNG (RGBA)"},
        {"palette.png",
         [](auto& p) {
             testing::WritePng(p, 2, 1, 8, PNG_COLOR_TYPE_PALETTE, {1, 2});
         },
         "is a colour PNG (palette)"},
        {"alpha.png",
         [](auto& p) {
             testing::WritePng(p, 1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {9, 255});
         },
         "alpha channel"},
        {"colour.ppm", [](auto& p) { WriteBytes(p, "P6 1 1 255\n\x01\x02\x03"); }, "colour PPM"},
        {"cut.png",
         [](auto& p) {
             const std::string whole = TruncatedPng(p);
             WriteBytes(p, whole.substr(0, whole.size() / 2));
         },
         "corrupt or truncated PNG"},
        {"crc.png",
         [](auto& p) {
             // Flip a bit of the IDAT chunk's checksum, which follows its data.
             std::string bytes = TruncatedPng(p);
             // In a PNG chunk, a 4-byte big-endian length precedes the type and the CRC follows
             // the data. If the length bytes are 00 00 01 20, dataBytes is 288 and the CRC starts
             // at type + 4 + 288.
             const size_t type = bytes.find("IDAT");
             const auto* length = reinterpret_cast<const unsigned char*>(&bytes[type - 4]);
             const size_t dataBytes =
                 size_t(length[0]) << 24 | length[1] << 16 | length[2] << 8 | length[3];
             bytes[type + 4 + dataBytes] ^= 0x01;
             WriteBytes(p, bytes);
         },
         "corrupt or truncated PNG (IDAT: CRC error)"},
        {"cut.pgm",
         [](auto& p) {
             // Drops the last 2 of the 6 sample bytes, so row 0 is whole and row 1 holds 1 of its
             // 3 bytes. The message counts rows from 0, hence "row 1 of 2".
             WriteBytes(
                 p, PgmBytes(3, 2, 255, k8Bit).substr(0, PgmBytes(3, 2, 255, k8Bit).size() - 2));
         },
         "truncated: the data ends in row 1 of 2"},
        {"cut-text.pgm", [](auto& p) { WriteBytes(p, "P2 3 2 255\n1 2 3 4"); }, "truncated"},
        {"junk-text.pgm", [](auto& p) { WriteBytes(p, "P2 3 2 255\n1 2 x 4 5 6"); },
         "expected a sample value at (2, 0)"},
        {"over-max.pgm",
         [](auto& p) {
             // 101 is the third sample, i.e. column 2 of row 0. That gives (2, 0): positions are
             // written as (column, row).
             WriteBytes(p, PgmBytes(3, 2, 100, {1, 2, 101, 3, 4, 5}));
         },
         "sample 101 at (2, 0) exceeds the header's maximum 100"},
        {"no-width.pgm", [](auto& p) { WriteBytes(p, "P5 wide 2 255\n"); },
         "corrupt PGM header (no valid width)"},
        {"zero-max.pgm", [](auto& p) { WriteBytes(p, "P5 3 2 0\n"); },
         "maximum value 0 is outside 1..65535"},
        {"short.r16", [](auto& p) { WriteBytes(p, RawBytes(k16Bit).substr(1)); },
         "--size 3x2 needs 12 bytes of 16-bit samples, the file has 11", GridSize{3, 2}},
        {"long.f32", [](auto& p) { WriteBytes(p, RawBytes(std::vector<float>(7))); },
         "--size 3x2 needs 24 bytes of float32 samples, the file has 28", GridSize{3, 2}},
        {"inf.f32",
         [&](auto& p) {
             // -inf sits at index 1, column 1 of row 0. Negative infinity is also reported as
             // "infinite".
             WriteBytes(p, RawBytes(std::vector<float>{0, -inf, 2, 3, 4, 5}));
         },
         "the height at (1, 0) is infinite", GridSize{3, 2}},
    };
    ScratchDir dir;
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // The missing.png case writes nothing, so Open must fail on a path that does not exist.
        if (c.write) {
            c.write(path);
        }
        try {
            ReadAll(path, c.rawSize);
            // Reached only if ReadAll returned normally; any bad file that decodes without
            // throwing fails here.
            ADD_FAILURE() << "no error";
        } catch (const ToolError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_NE(message.find(path), std::string::npos)
                << "the message names the file: " << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
        }
    }
}

// A header can declare a grid of billions of samples in a few bytes: Open
// must refuse it from the header alone (the size check the caller gives, or
// a file too short for the samples), before the reader or the caller
// allocates anything for it. Each case throws from Open itself, and fast.
TEST(HeightmapReader, DeclaredSizeIsVettedAtOpenBeforeAnyAllocation) {
    // The small real PNG serves as a template: WithDeclaredPngSize rewrites only its declared
    // dimensions, so the rest of the file stays well formed.
    ScratchDir dir;
    testing::WriteGreyPng(dir.file("small.png"), 2, 2, 16, {1, 2, 3, 4});
    const std::string smallPng = testing::ReadBytes(dir.file("small.png"));
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
        GridSize declared;  // what the size check must be shown
        std::optional<GridSize> rawSize = std::nullopt;
    };
    // The cut cases pass the size check and must still fail at Open. cut8's 2500 bytes fill rows 0
    // and 1 of a 1000-wide grid and half of row 2, hence "row 2 of 1000". The text case is refused
    // because its few bytes cannot hold 18000 x 18000 samples.
    const std::vector<Case> cases = {
        {"widest.png",
         testing::WithDeclaredPngSize(smallPng, 0x7fffffff, 2),
         "job indices",
         {0x7fffffff, 2}},
        {"wide.png",
         testing::WithDeclaredPngSize(smallPng, 357913943, 2),
         "triangle entries",
         {357913943, 2}},
        {"huge.png",
         testing::WithDeclaredPngSize(smallPng, 50000, 50000),
         "job indices",
         {50000, 50000}},
        {"huge.pgm", "P5 50000 50000 255\n", "job indices", {50000, 50000}},
        {"huge-text.pgm", "P2 50000 50000 255\n1 2 3", "job indices", {50000, 50000}},
        {"one-row.pgm", "P5 4 1 255\n\x01\x02\x03\x04", "at least 2", {4, 1}},
        // Within the limits, but the file holds nothing like the samples.
        {"cut16.pgm",
         "P5 18000 18000 65535\n",
         "truncated: the data ends in row 0 of 18000",
         {18000, 18000}},
        {"cut8.pgm",
         "P5 1000 1000 255\n" + std::string(2500, '\x07'),
         "truncated: the data ends in row 2 of 1000",
         {1000, 1000}},
        {"cut-text.pgm",
         "P2 18000 18000 255\n0 1 2",
         "6 bytes of text cannot hold the 18000x18000 samples",
         {18000, 18000}},
        {"huge.r16", std::string(8, '\0'), "job indices", {50000, 50000}, GridSize{50000, 50000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        WriteBytes(path, c.bytes);
        std::optional<GridSize> shown;
        // Records the size Open hands to the check, then applies the normal limits. Recording it
        // shows that Open passed on the header's dimensions even in cases that fail later, such as
        // truncation.
        const SizeCheck check = [&](GridSize size, std::string_view source) {
            shown = size;
            CheckGridSize(size, source);
        };
        try {
            // Only Open is called, never readRow, so each error has to come from opening.
            HeightmapReader::Open(path, c.rawSize, check);
            ADD_FAILURE() << "opened";
        } catch (const ToolError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            // rfind with position 0 matches only at the start, so the message must begin with the
            // path followed by ": ".
            EXPECT_EQ(std::string(error.what()).rfind(path + ": ", 0), 0u) << error.what();
        }
        // Checked after the throw, so a case fails if Open never called the check or showed it a
        // different size.
        EXPECT_EQ(shown, c.declared);
    }
}

TEST(HeightmapReader, TextPgmAtTwoBytesASampleIsNotTooShort) {
    // The shortest text that holds 3 x 2 samples: one digit and one space each.
    ScratchDir dir;
    // After the header, the 6 one-digit samples and their separators take 12 bytes, exactly two
    // per sample. A length test that assumes at least two bytes of text per sample must still
    // accept this file.
    WriteBytes(dir.file("tight.pgm"), "P2 3 2 9\n1 2 3 4 5 9");
    EXPECT_EQ(ReadAll(dir.file("tight.pgm")), Normalised({1, 2, 3, 4, 5, 9}, 9.0f));
}

}  // namespace
}  // namespace gridmesh::tool
