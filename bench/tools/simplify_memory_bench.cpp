// Peak memory of the gridmesh command when it builds a mesh of its own
// beside the host's arrays: the built-in fractal terrain at 4096^2 (written
// as a float32 raster, heights rising to an eighth of the side as the
// built-in terrain's do), meshed plain, with --max-error 0.5, --base 10,
// --compress, and all three. One process per run, peak resident memory from
// wait4. Prints a table; not a test. Files go to $GRIDMESH_BENCH_DIR
// (default: the current directory) and are removed after each run.
// What each run holds beside the host's arrays: --max-error, the
// triangulation's state and then the simplified mesh; --base, the solid's
// own arrays (built in drawing order, no vertex-cache pass over them);
// --compress on the full grid, meshoptimizer's vertex-cache pass over its
// indices. Run it on a quiet machine for the seconds; peaks barely move.
//   simplify_memory_bench [PATH_TO_GRIDMESH] [SIDE]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/tools/run_command.h"
#include "tools/inputs/default_terrain.h"

namespace {

namespace fs = std::filesystem;
using gridmesh::bench::HostArrayMiB;
using gridmesh::bench::Measured;
using gridmesh::bench::RunCommand;

void WriteTerrainRaster(const std::string& path, int32_t side) {
    std::vector<float> heights(size_t(side) * size_t(side));
    gridmesh::tool::FillDefaultTerrain({side, side}, heights);
    const float rise = float(side - 1) / 8.0f;
    for (float& h : heights) {
        h *= rise;
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(heights.data()),
              std::streamsize(heights.size() * sizeof(float)));
}

struct Case {
    const char* name;
    std::vector<std::string> options;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string gridmesh = argc > 1 ? argv[1] : "build/tools/gridmesh";
    const int32_t side = argc > 2 ? std::atoi(argv[2]) : 4096;
    const char* dirVariable = std::getenv("GRIDMESH_BENCH_DIR");
    const fs::path dir =
        fs::path(dirVariable && *dirVariable ? dirVariable : ".") / "simplify-memory-bench";
    fs::create_directories(dir);
    const std::string raster = (dir / "terrain.f32").string();
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const std::string output = (dir / "out.glb").string();
    WriteTerrainRaster(raster, side);

    const Case cases[] = {
        {"plain", {}},
        {"--max-error 0.5", {"--max-error", "0.5"}},
        {"--base 10", {"--base", "10"}},
        {"--compress", {"--compress"}},
        {"all three", {"--max-error", "0.5", "--base", "10", "--compress"}},
    };
    std::printf("%s terrain: the host's arrays %.1f MiB\n", size.c_str(), HostArrayMiB(side));
    std::printf("%-18s %10s %14s %9s %10s\n", "run", "peak MiB", "over plain", "seconds",
                "file MiB");
    double plain = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {raster, "--size", size, "-q", "-o", output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Measured m = RunCommand(gridmesh, args);
        const double fileMiB =
            fs::exists(output) ? double(fs::file_size(output)) / (1024.0 * 1024.0) : 0.0;
        if (plain == 0) {
            plain = m.peakMiB;
        }
        std::printf("%-18s %10.1f %14.1f %9.1f %10.1f%s\n", c.name, m.peakMiB, m.peakMiB - plain,
                    m.seconds, fileMiB, m.exitCode == 0 ? "" : "  FAILED");
        std::fflush(stdout);
        fs::remove(output);
    }
    fs::remove_all(dir);
    return 0;
}
