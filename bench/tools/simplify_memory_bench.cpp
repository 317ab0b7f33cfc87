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
// Then --max-error 0.5, 1 and 5 to PLY (no normal texture to bake: the
// simplification from the heights alone, the job run band by band), beside
// an older build's runs when one is given, each against the goal of the
// heights plus the written mesh plus 25 %.
//   simplify_memory_bench [PATH_TO_GRIDMESH] [SIDE] [OLD_GRIDMESH]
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

double FileMiB(const fs::path& path) {
    return fs::exists(path) ? double(fs::file_size(path)) / (1024.0 * 1024.0) : 0.0;
}

void PrintSimplifiedToPly(const std::string& gridmesh, const std::string& old,
                          const std::string& raster, const std::string& size, int32_t side,
                          const fs::path& dir) {
    const double heightsMiB = double(side) * side * sizeof(float) / (1024.0 * 1024.0);
    const std::string output = (dir / "out.ply").string();
    std::printf("\n--max-error to PLY; goal: 1.25 x (heights %.1f MiB + file)\n", heightsMiB);
    std::printf("%-8s %-8s %10s %10s %9s %10s\n", "E", "build", "peak MiB", "goal MiB", "seconds",
                "file MiB");
    for (const char* limit : {"0.5", "1", "5"}) {
        for (const std::string& program : {gridmesh, old}) {
            if (program.empty()) {
                continue;
            }
            const Measured m = RunCommand(
                program, {raster, "--size", size, "-q", "-o", output, "--max-error", limit});
            const double fileMiB = FileMiB(output);
            std::printf("%-8s %-8s %10.1f %10.1f %9.1f %10.1f%s\n", limit,
                        program == gridmesh ? "this" : "old", m.peakMiB,
                        1.25 * (heightsMiB + fileMiB), m.seconds, fileMiB,
                        m.exitCode == 0 ? "" : "  FAILED");
            std::fflush(stdout);
            fs::remove(output);
        }
    }
}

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
    PrintSimplifiedToPly(gridmesh, argc > 3 ? argv[3] : "", raster, size, side, dir);
    fs::remove_all(dir);
    return 0;
}
