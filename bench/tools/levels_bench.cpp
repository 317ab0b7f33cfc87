// Levels of detail against one level, side by side in one run of the
// gridmesh command on the same synthetic float32 raster: today's tiles
// (--tile-size), the pyramid (--levels), the pyramid simplified (--levels
// --max-error 0.5) and the pyramid compressed (--levels --compress).
// Prints seconds, peak resident memory, the bytes of every file written
// and the largest tileset file; not a test.
// Files go to $GRIDMESH_BENCH_DIR (default: the current directory) and are
// removed after each run. At 16385^2 the one-level tiles alone take about
// 15 GB.
//   levels_bench [PATH_TO_GRIDMESH] [SIDE (default 4097)] [TILE (default 1025)]
#include <algorithm>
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
using gridmesh::bench::Measured;
using gridmesh::bench::RunCommand;

// Rolling hills with a little roughness, written row by row.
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

struct Written {
    uintmax_t bytes = 0, largestJson = 0;
};

Written FilesUnder(const fs::path& folder) {
    Written written;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            written.bytes += entry.file_size();
            if (entry.path().extension() == ".json") {
                written.largestJson = std::max(written.largestJson, entry.file_size());
            }
        }
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string gridmesh = argc > 1 ? argv[1] : "build/tools/gridmesh";
    const int32_t side = argc > 2 ? std::atoi(argv[2]) : 4097;
    const std::string tile = argc > 3 ? argv[3] : "1025";
    const char* dirVariable = std::getenv("GRIDMESH_BENCH_DIR");
    const fs::path dir = fs::path(dirVariable && *dirVariable ? dirVariable : ".") / "levels-bench";
    fs::create_directories(dir);
    const std::string raster = (dir / "raster.f32").string();
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    WriteSyntheticRaster(raster, side);
    struct Run {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Run> runs = {
        {"one level", {}},
        {"levels", {"--levels"}},
        {"levels, --max-error 0.5", {"--levels", "--max-error", "0.5"}},
        {"levels, --compress", {"--levels", "--compress"}},
    };
    std::printf("%s raster, tiles of %s\n%-26s %9s %9s %10s %12s %16s\n", size.c_str(),
                tile.c_str(), "run", "seconds", "cpu s", "peak MiB", "files MB", "largest json KB");
    double oneLevelSeconds = 0, oneLevelCpu = 0, oneLevelBytes = 0;
    for (const Run& run : runs) {
        std::vector<std::string> args = {raster, "--size", size, "--tile-size",
                                         tile,   "-q",     "-o", (dir / "out").string()};
        args.insert(args.end(), run.options.begin(), run.options.end());
        const Measured measured = RunCommand(gridmesh, args);
        const Written written = FilesUnder(dir / "out");
        if (run.options.empty()) {
            oneLevelSeconds = measured.seconds;
            oneLevelCpu = measured.cpuSeconds;
            oneLevelBytes = double(written.bytes);
        }
        std::printf(
            "%-26s %9.1f %9.1f %10.1f %12.1f %16.1f   (%.2fx the time, %.2fx the cpu, %.2fx the "
            "bytes)%s\n",
            run.name, measured.seconds, measured.cpuSeconds, measured.peakMiB,
            double(written.bytes) / 1e6, double(written.largestJson) / 1e3,
            measured.seconds / oneLevelSeconds, measured.cpuSeconds / oneLevelCpu,
            double(written.bytes) / oneLevelBytes, measured.exitCode == 0 ? "" : "  FAILED");
        std::fflush(stdout);
        fs::remove_all(dir / "out");
    }
    fs::remove_all(dir);
    return 0;
}
