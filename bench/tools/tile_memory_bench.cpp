// Peak memory of tiled runs of the gridmesh command against the raster's
// size: synthetic float32 rasters of 1025^2, 4097^2 and 16385^2 samples,
// each meshed in tiles of 1025 (one process per run, peak resident memory
// from wait4), beside a single run up to 4097^2. Prints a table; not a
// test. Files go to $GRIDMESH_BENCH_DIR (default: the current directory)
// and are removed after each run; the 16385^2 run writes about 15 GB of
// tiles and reads a 1 GiB raster. GRIDMESH_BENCH_LARGEST=4097 stops there.
// The tiles are meshed plain and simplified (--max-error 1, each tile on
// its own).
//   tile_memory_bench [PATH_TO_GRIDMESH]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tools/run_command.h"

namespace {

namespace fs = std::filesystem;
using gridmesh::bench::HostArrayMiB;
using gridmesh::bench::Measured;
using gridmesh::bench::RunCommand;

// Rolling hills, written row by row: the raster never sits in memory here.
void WriteSyntheticRaster(const std::string& path, int32_t side) {
    std::ofstream out(path, std::ios::binary);
    std::vector<float> row(size_t(side), 0.0f);
    for (int32_t z = 0; z < side; ++z) {
        for (int32_t x = 0; x < side; ++x) {
            row[size_t(x)] = 40.0f * std::sin(float(x) * 0.013f) * std::cos(float(z) * 0.009f) +
                             float((x * 7 + z * 13) % 17) * 0.1f;
        }
        out.write(reinterpret_cast<const char*>(row.data()),
                  std::streamsize(row.size() * sizeof(float)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string gridmesh = argc > 1 ? argv[1] : "build/tools/gridmesh";
    const char* dirVariable = std::getenv("GRIDMESH_BENCH_DIR");
    const fs::path dir =
        fs::path(dirVariable && *dirVariable ? dirVariable : ".") / "tile-memory-bench";
    const char* largestVariable = std::getenv("GRIDMESH_BENCH_LARGEST");
    const int32_t largest = largestVariable ? std::atoi(largestVariable) : 16385;
    constexpr int32_t kTile = 1025;
    fs::create_directories(dir);

    // The process's own footprint (code, GDAL, PROJ) from the smallest run.
    WriteSyntheticRaster((dir / "tiny.f32").string(), 3);
    const Measured base =
        RunCommand(gridmesh, {(dir / "tiny.f32").string(), "--size", "3x3", "--tile-size", "2",
                              "-q", "-o", (dir / "tiny").string()});
    std::printf(
        "tiles of %d: one tile's arrays (apron included) %.1f MiB; process baseline %.1f MiB\n",
        kTile, HostArrayMiB(kTile + 2), base.peakMiB);
    std::printf("%-12s %-8s %8s %12s %12s %18s %9s\n", "raster", "run", "tiles", "arrays MiB",
                "peak MiB", "(peak-base)/tile", "seconds");
    for (const int32_t side : {1025, 4097, 16385}) {
        if (side > largest) {
            break;
        }
        const std::string raster = (dir / "raster.f32").string();
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        WriteSyntheticRaster(raster, side);
        const int64_t tiles =
            int64_t((side - 2) / (kTile - 1) + 1) * ((side - 2) / (kTile - 1) + 1);
        for (const bool simplified : {false, true}) {
            std::vector<std::string> args = {raster,
                                             "--size",
                                             size,
                                             "--tile-size",
                                             std::to_string(kTile),
                                             "-q",
                                             "-o",
                                             (dir / "tiled").string()};
            if (simplified) {
                args.insert(args.end(), {"--max-error", "1"});
            }
            const Measured tiled = RunCommand(gridmesh, args);
            std::printf("%-12s %-8s %8lld %12.1f %12.1f %18.2f %9.1f%s\n", size.c_str(),
                        simplified ? "tiled E1" : "tiled", static_cast<long long>(tiles),
                        HostArrayMiB(kTile + 2), tiled.peakMiB,
                        (tiled.peakMiB - base.peakMiB) / HostArrayMiB(kTile + 2), tiled.seconds,
                        tiled.exitCode == 0 ? "" : "  FAILED");
            fs::remove_all(dir / "tiled");
            std::fflush(stdout);
        }
        if (side <= 4097) {  // a single run at 16385^2 would hold 15 GiB of arrays
            const Measured single = RunCommand(
                gridmesh, {raster, "--size", size, "-q", "-o", (dir / "single.glb").string()});
            std::printf("%-12s %-8s %8d %12.1f %12.1f %18s %9.1f%s\n", size.c_str(), "single", 1,
                        HostArrayMiB(side), single.peakMiB, "", single.seconds,
                        single.exitCode == 0 ? "" : "  FAILED");
            fs::remove(dir / "single.glb");
        }
        fs::remove(raster);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
