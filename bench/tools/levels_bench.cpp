// Levels of detail against one level, side by side in one run of the
// gridmesh command on the same raster: today's tiles (--tile-size), the
// pyramid (--levels), compressed (--levels --compress) and simplified
// (--levels --max-error 0.5). Prints seconds, peak resident memory, the
// bytes of every file written and the largest tileset file; not a test.
// Files go to $GRIDMESH_BENCH_DIR (default: the current directory) and are
// removed after each run. At 16385^2 the one-level tiles alone take about
// 15 GB. The raster: `hills` (the default), rolling hills with a sawtooth
// roughness of 1.6 units at a spacing of 1, which keeps most samples of
// every level; `fractal`, a terrain rough at every scale, less so the
// finer the scale, as a DEM is; or a raster file GDAL reads.
// $GRIDMESH_BENCH_RUNS, names of runs separated by ';', keeps only those
// (the ratios need "one level" among them), for a raster too big for all.
//   levels_bench [PATH_TO_GRIDMESH] [SIDE (default 4097)] [TILE (default 1025)]
//                [hills | fractal | RASTER_FILE]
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

// Rolling hills with a little roughness.
float Hills(int32_t x, int32_t z) {
    return 40.0f * std::sin(float(x) * 0.013f) * std::cos(float(z) * 0.009f) +
           float((x * 7 + z * 13) % 17) * 0.1f;
}

// A value in [-1, 1] for each lattice point of an octave.
double LatticeValue(int64_t x, int64_t z, int octave) {
    uint64_t h = uint64_t(x) * 0x9E3779B97F4A7C15ull ^ uint64_t(z) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(octave) * 0x165667B19E3779F9ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return double(h >> 11) / double(uint64_t{1} << 52) - 1.0;
}

// Value noise summed over wavelengths 4096, 2048, ..., 2 samples, each
// octave's amplitude 30 · (wavelength / 4096)^0.7: about 70 units of
// relief over 4097 samples and 0.08 from one sample to the next (on a DEM
// of 30 m, 2 km and slopes of 8%).
float Fractal(int32_t x, int32_t z) {
    double height = 0.0;
    int octave = 0;
    for (int64_t wavelength = 4096; wavelength >= 2; wavelength /= 2, ++octave) {
        const int64_t x0 = x / wavelength, z0 = z / wavelength;
        const auto smooth = [](double t) { return t * t * (3.0 - 2.0 * t); };
        const double tx = smooth(double(x % wavelength) / double(wavelength));
        const double tz = smooth(double(z % wavelength) / double(wavelength));
        const double north =
            std::lerp(LatticeValue(x0, z0, octave), LatticeValue(x0 + 1, z0, octave), tx);
        const double south =
            std::lerp(LatticeValue(x0, z0 + 1, octave), LatticeValue(x0 + 1, z0 + 1, octave), tx);
        height += 30.0 * std::pow(double(wavelength) / 4096.0, 0.7) * std::lerp(north, south, tz);
    }
    return float(height);
}

// A float32 raster of `heights`, written row by row.
void WriteSyntheticRaster(const std::string& path, int32_t side,
                          float (*heights)(int32_t, int32_t)) {
    std::ofstream out(path, std::ios::binary);
    std::vector<float> row(size_t(side), 0.0f);
    for (int32_t z = 0; z < side; ++z) {
        for (int32_t x = 0; x < side; ++x) {
            row[size_t(x)] = heights(x, z);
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

struct Run {
    const char* name;
    std::vector<std::string> options;
};

// Whether $GRIDMESH_BENCH_RUNS (every run when unset) names `run`.
bool Selected(const std::string& run) {
    const char* names = std::getenv("GRIDMESH_BENCH_RUNS");
    if (!names || !*names) {
        return true;
    }
    const std::string list = std::string(";") + names + ";";
    return list.find(";" + run + ";") != std::string::npos;
}

// Each run on `input` (the raster and how to read it), against the first.
void RunSideBySide(const std::string& gridmesh, const std::vector<std::string>& input,
                   const std::string& tile, const fs::path& dir) {
    const std::vector<Run> runs = {
        {"one level", {}},
        {"levels", {"--levels"}},
        {"levels, --compress", {"--levels", "--compress"}},
        {"levels, --max-error 0.5", {"--levels", "--max-error", "0.5"}},
    };
    std::printf("%-26s %9s %9s %10s %12s %16s\n", "run", "seconds", "cpu s", "peak MiB", "files MB",
                "largest json KB");
    double oneLevelSeconds = NAN, oneLevelCpu = NAN, oneLevelBytes = NAN;
    for (const Run& run : runs) {
        if (!Selected(run.name)) {
            continue;
        }
        std::vector<std::string> args = input;
        args.insert(args.end(), {"--tile-size", tile, "-q", "-o", (dir / "out").string()});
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
}

}  // namespace

int main(int argc, char** argv) {
    const std::string gridmesh = argc > 1 ? argv[1] : "build/tools/gridmesh";
    const int32_t side = argc > 2 ? std::atoi(argv[2]) : 4097;
    const std::string tile = argc > 3 ? argv[3] : "1025";
    const char* dirVariable = std::getenv("GRIDMESH_BENCH_DIR");
    const fs::path dir = fs::path(dirVariable && *dirVariable ? dirVariable : ".") / "levels-bench";
    fs::create_directories(dir);
    const std::string kind = argc > 4 ? argv[4] : "hills";
    std::vector<std::string> input;
    if (kind == "hills" || kind == "fractal") {
        const std::string raster = (dir / "raster.f32").string();
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        WriteSyntheticRaster(raster, side, kind == "hills" ? Hills : Fractal);
        input = {raster, "--size", size};
        std::printf("%s raster (%s), tiles of %s\n", size.c_str(), kind.c_str(), tile.c_str());
    } else {
        input = {kind};
        std::printf("%s, tiles of %s\n", kind.c_str(), tile.c_str());
    }
    RunSideBySide(gridmesh, input, tile, dir);
    fs::remove_all(dir);
    return 0;
}
