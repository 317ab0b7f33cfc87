// Fuzzes every heightmap reader: PNG and PGM (by signature), headerless
// .r16 and .f32 with a size taken from the input, and anything GDAL opens
// (GeoTIFF above all) from an in-memory file, whole, by band or by window.
// Any byte string must give a grid or a ToolError/UsageError, never a crash
// or another exception, and no reader may allocate for a grid before the
// size check has passed it (the check here caps grids at 2^20 samples; run
// libFuzzer with -rss_limit_mb to catch an allocation made before it).
// Built as a libFuzzer target with clang (the readers built with coverage
// and sanitizers), and as a deterministic replay of mutated seed files for
// every build.
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"

namespace {

using namespace gridmesh::tool;

constexpr int64_t kMaxFuzzSamples = int64_t(1) << 20;
int64_t gGridsRead = 0, gRefused = 0;

void CheckFuzzSize(GridSize size, std::string_view source) {
    CheckGridSize(size, source);
    if (size.samples() > kMaxFuzzSamples) {
        throw ToolError("grid too large for the fuzzer");
    }
}

std::string ScratchPath(const char* extension) {
    static const std::string base = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    std::string("/gridmesh-reader-fuzz-") +
                                    std::to_string(getpid());
    return base + extension;
}

void ReadWhole(HeightmapReader& reader) {
    const GridSize size = reader.size();
    std::vector<float> row(size_t(size.width));
    for (int32_t z = 0; z < size.depth; ++z) {
        reader.readRow(row);
    }
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
}

// For GDAL, bits 2 and 3 of the first byte ask for band 2 and for a window
// placed and sized by the next two bytes.
RasterRequest RequestFor(const uint8_t* data) {
    RasterRequest request;
    const int choice = (data[0] >> 2) % 4;
    if (choice & 1) {
        request.band = 2;
    }
    if (choice & 2) {
        request.window =
            PixelWindow{data[1] % 8, data[2] % 8, 1 + data[1] / 8 % 16, 1 + data[2] / 8 % 16};
    }
    return request;
}

// First byte: which reader; for raw files two more bytes give the size, for
// GDAL the band and window (RequestFor), for web-map elevation tiles the
// first of them the encoding.
void FuzzOne(const uint8_t* data, size_t size) {
    if (size < 3) {
        return;
    }
    const int kind = data[0] % 5;
    const GridSize rawSize{data[1] % 32 + 1, data[2] % 32 + 1};
    const RasterRequest request = RequestFor(data);
    const HeightEncoding encoding =
        data[1] % 2 == 0 ? HeightEncoding::TerrainRgb : HeightEncoding::Terrarium;
    data += 3;
    size -= 3;
    std::string path;
    std::unique_ptr<HeightmapReader> reader;
    try {
        if (kind == 3) {
            path = "/vsimem/gridmesh-fuzz.tif";
            VSILFILE* file = VSIFileFromMemBuffer(path.c_str(), const_cast<GByte*>(data),
                                                  vsi_l_offset(size), FALSE);
            if (file) {
                VSIFCloseL(file);
            }
            reader = GdalRaster::Open(path, request, CheckFuzzSize);
        } else if (kind == 4) {
            path = ScratchPath(".png");
            WriteFile(path, data, size);
            reader = HeightmapReader::Open(path, std::nullopt, CheckFuzzSize, encoding);
        } else {
            path = ScratchPath(kind == 0 ? ".img" : kind == 1 ? ".r16" : ".f32");
            WriteFile(path, data, size);
            reader = HeightmapReader::Open(path, rawSize, CheckFuzzSize);
        }
        ReadWhole(*reader);
        ++gGridsRead;
    } catch (const ToolError&) {
        ++gRefused;
    } catch (const UsageError&) {
        ++gRefused;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reader fuzz: unexpected exception: %s\n", error.what());
        std::abort();
    }
    reader.reset();
    if (kind == 3) {
        VSIUnlink(path.c_str());
    } else {
        std::remove(path.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzOne(data, size);
    return 0;
}

#ifndef GRIDMESH_LIBFUZZER
namespace {

namespace testing = gridmesh::tool::testing;

std::string Prefixed(uint8_t kind, const std::string& bytes) {
    return std::string{char(kind), 4, 3} + bytes;
}

// One valid file of each kind, from which the replay's inputs are mutated.
std::vector<std::string> Seeds() {
    testing::ScratchDir dir;
    std::vector<uint16_t> samples;
    for (uint16_t i = 0; i < 20; ++i) {
        samples.push_back(uint16_t(i * 3001));
    }
    testing::WriteGreyPng(dir.file("h.png"), 5, 4, 16, samples);
    testing::RasterFixture tile{5,
                                4,
                                {testing::Plane(5, 4, 100, 1, 2)},
                                std::array<double, 6>{500000, 30, 0, 4000000, 0, -30},
                                "EPSG:32633",
                                -1.0};
    testing::WriteRaster(dir.file("h.tif"), "GTiff", tile);
    std::vector<uint16_t> rgb;
    for (uint16_t i = 0; i < 60; ++i) {
        rgb.push_back(uint16_t(i * 41 % 256));
    }
    testing::WritePng(dir.file("rgb.png"), 5, 4, 8, PNG_COLOR_TYPE_RGB, rgb);
    std::vector<float> floats(20, 1.5f);
    return {
        Prefixed(0, testing::ReadBytes(dir.file("h.png"))),
        Prefixed(0, testing::PgmBytes(5, 4, 65535, samples)),
        Prefixed(0, testing::PgmBytes(5, 4, 255, std::vector<uint16_t>(20, 7), true)),
        Prefixed(1, testing::RawBytes(samples)),
        Prefixed(2, testing::RawBytes(floats)),
        Prefixed(3, testing::ReadBytes(dir.file("h.tif"))),
        Prefixed(4, testing::ReadBytes(dir.file("rgb.png"))),
    };
}

}  // namespace

// Replays each seed as it is, then with bytes flipped, runs overwritten and
// tails cut, chosen by a fixed pseudo-random sequence.
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::vector<std::string> seeds = Seeds();
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const std::string& seed : seeds) {
        FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    }
    for (int run = 0; run < runs; ++run) {
        std::string input = seeds[size_t(run) % seeds.size()];
        const int edits = int(next() % 4) + 1;
        for (int e = 0; e < edits; ++e) {
            const size_t at = 3 + next() % (input.size() - 3);
            switch (next() % 3) {
                case 0:
                    input[at] = char(input[at] ^ char(1 << (next() % 8)));
                    break;
                case 1:
                    for (size_t k = at; k < std::min(input.size(), at + 4); ++k) {
                        input[k] = char(next());
                    }
                    break;
                default:
                    if (at > 3) {
                        input.resize(at);
                    }
                    break;
            }
        }
        FuzzOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("reader fuzz replay: %lld grids read, %lld inputs refused\n",
                static_cast<long long>(gGridsRead), static_cast<long long>(gRefused));
    // Every seed must read: a replay that only ever fails proves little.
    if (gGridsRead < int64_t(seeds.size())) {
        return 1;
    }
    return 0;
}
#endif
