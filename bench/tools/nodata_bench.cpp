// The nodata fill's cost and the reading of compressed strips, as figures;
// not a test. Three parts, each side by side in one run:
//   1. the gridmesh command on a 3601 x 3601 float32 GeoTIFF whose east half
//      is nodata (the sea side of a coast), against the same raster with
//      heights everywhere: a single run to GLB and a run in tiles of 1025;
//   2. the fill alone on that raster's heights, in this process;
//   3. reading a 12000 x 1500 DEFLATE GeoTIFF in strips as wide as the
//      raster, in tiles of 501 (24 tile columns): through the strip of rows,
//      and window by window as before (each strip decoded once per column).
// Files go to $GRIDMESH_BENCH_DIR (default: the current directory) and are
// removed after each run.
//   nodata_bench [PATH_TO_GRIDMESH]
#include <gdal_priv.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/tools/run_command.h"
#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/window_reader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gridmesh::bench::Measured;
using gridmesh::bench::RunCommand;
using namespace gridmesh::tool;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rolling hills; with `coast`, NaN east of a wavy line down the middle.
std::vector<float> CoastHeights(int32_t width, int32_t depth, bool coast) {
    std::vector<float> heights(size_t(width) * size_t(depth));
    for (int32_t z = 0; z < depth; ++z) {
        const float shore = float(width) * (0.5f + 0.05f * std::sin(float(z) * 0.01f));
        for (int32_t x = 0; x < width; ++x) {
            float h = 40.0f * std::sin(float(x) * 0.013f) * std::cos(float(z) * 0.009f) +
                      float((x * 7 + z * 13) % 17) * 0.1f + 50.0f;
            if (coast && float(x) > shore) {
                h = std::numeric_limits<float>::quiet_NaN();
            }
            heights[size_t(z) * size_t(width) + size_t(x)] = h;
        }
    }
    return heights;
}

void WriteGeoTiff(const std::string& path, int32_t width, int32_t depth,
                  std::vector<float>& heights, std::vector<const char*> options) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    options.push_back(nullptr);
    GDALDataset* dataset = driver->Create(path.c_str(), width, depth, 1, GDT_Float32,
                                          const_cast<char**>(options.data()));
    GDALRasterBand* band = dataset->GetRasterBand(1);
    band->SetNoDataValue(-9999.0);
    for (float& h : heights) {
        h = std::isnan(h) ? -9999.0f : h;
    }
    if (band->RasterIO(GF_Write, 0, 0, width, depth, heights.data(), width, depth, GDT_Float32, 0,
                       0, nullptr) != CE_None) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    GDALClose(dataset);
}

void CompareCommandRuns(const std::string& gridmesh, const fs::path& dir) {
    constexpr int32_t kSide = 3601;
    std::printf("%-22s %-18s %10s %10s\n", "raster 3601x3601", "run", "seconds", "peak MiB");
    double seconds[2][2] = {};
    for (const bool coast : {false, true}) {
        const std::string raster = (dir / "coast.tif").string();
        std::vector<float> heights = CoastHeights(kSide, kSide, coast);
        WriteGeoTiff(raster, kSide, kSide, heights, {"TILED=YES"});
        const std::vector<std::vector<std::string>> runs = {
            {raster, "-q", "-o", (dir / "single.glb").string()},
            {raster, "-q", "--tile-size", "1025", "-o", (dir / "tiled").string()}};
        for (size_t r = 0; r < runs.size(); ++r) {
            const Measured m = RunCommand(gridmesh, runs[r]);
            seconds[coast][r] = m.seconds;
            std::printf("%-22s %-18s %10.2f %10.1f%s\n", coast ? "east half nodata" : "no nodata",
                        r == 0 ? "single run, GLB" : "tiles of 1025", m.seconds, m.peakMiB,
                        m.exitCode == 0 ? "" : "  FAILED");
            std::fflush(stdout);
        }
        fs::remove(dir / "single.glb");
        fs::remove_all(dir / "tiled");
        fs::remove(raster);
    }
    std::printf("half nodata / no nodata: single run %.2f x, tiled %.2f x\n",
                seconds[1][0] / seconds[0][0], seconds[1][1] / seconds[0][1]);
}

void TimeFill() {
    constexpr int32_t kSide = 3601;
    std::vector<float> heights = CoastHeights(kSide, kSide, true);
    const auto start = Clock::now();
    FillNoData({kSide, kSide}, heights);
    std::printf("fill alone, 3601x3601 half nodata: %.3f s\n", SecondsSince(start));
}

// Reports whole-row decoding as absent: the reading of windows before.
class WindowsOnly final : public HeightmapReader {
public:
    explicit WindowsOnly(HeightmapReader& inner)
        : HeightmapReader("", inner.size(), true, inner.formatName()), inner_(inner) {}
    bool readsAnyRow() const override { return true; }
    void readRowPart(int32_t z, int32_t x, std::span<float> row) override {
        inner_.readRowPart(z, x, row);
    }

private:
    void decodeRow(std::span<float> row) override { inner_.readRow(row); }
    HeightmapReader& inner_;
};

double ReadAllTiles(HeightmapReader& file, int32_t tileSize) {
    const auto start = Clock::now();
    WindowReader reader(&file, file.size());
    const TileLayout layout(file.size(), tileSize);
    std::vector<float> heights;
    for (int64_t row = 0; row < layout.rows(); ++row) {
        for (int64_t column = 0; column < layout.columns(); ++column) {
            const PixelWindow window = layout.withApron(column, row);
            heights.resize(size_t(window.width) * size_t(window.depth));
            reader.read(window, heights);
        }
    }
    return SecondsSince(start);
}

void CompareStripReading(const fs::path& dir) {
    constexpr int32_t kWidth = 12000, kDepth = 1500, kTile = 501;
    const std::string raster = (dir / "strips.tif").string();
    std::vector<float> heights = CoastHeights(kWidth, kDepth, false);
    WriteGeoTiff(raster, kWidth, kDepth, heights, {"COMPRESS=DEFLATE"});
    auto file = GdalRaster::Open(raster, RasterRequest{});
    const TileLayout layout(file->size(), kTile);
    const double strip = ReadAllTiles(*file, kTile);
    WindowsOnly windows(*file);
    const double perColumn = ReadAllTiles(windows, kTile);
    std::printf(
        "12000x1500 DEFLATE strips, %lld x %lld tiles of %d: strip of rows %.2f s, "
        "window by window %.2f s\n",
        static_cast<long long>(layout.columns()), static_cast<long long>(layout.rows()), kTile,
        strip, perColumn);
    fs::remove(raster);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string gridmesh = argc > 1 ? argv[1] : "build/tools/gridmesh";
    const char* dirVariable = std::getenv("GRIDMESH_BENCH_DIR");
    const fs::path dir = fs::path(dirVariable && *dirVariable ? dirVariable : ".") / "nodata-bench";
    fs::create_directories(dir);
    StartGdal();
    CompareCommandRuns(gridmesh, dir);
    TimeFill();
    CompareStripReading(dir);
    fs::remove_all(dir);
    return 0;
}
