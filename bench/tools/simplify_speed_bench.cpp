// Speed and memory of --max-error on a 4097^2 terrain, side by side in one
// run: the refinement alone in this process (today's one refinement over
// the whole grid, still what holes and triangle budgets take, against the
// tiled one on one and two threads, which must give the same mesh), then
// whole runs of the command to PLY (no normal texture to bake: this build's
// and, when given, an older build's), and delatin and martini under node
// when they are installed, their errors measured here. Each run of a
// command is its own process: time, CPU time and peak resident memory from
// wait4. Prints tables; not a test.
//
// The terrain: the built-in fractal at 513^2 (features down to a few
// samples, like a 30 m DEM), heights up to 3000 m, resampled to 4097^2 by
// Catmull-Rom interpolation in both directions (3.75 m cells), as a DEM
// resampled for the comparison would be. Files go to $GRIDMESH_BENCH_DIR
// (default: the current directory) and are removed at the end.
//   simplify_speed_bench [THIS_GRIDMESH [OLD_GRIDMESH]]
// The JavaScript meshers: npm install --prefix build/npm @mapbox/martini delatin
// ($GRIDMESH_BENCH_NPM names another prefix).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench/tools/run_command.h"
#include "tools/gridmesh.h"
#include "tools/inputs/default_terrain.h"
#include "tools/stages/greedy_triangulation.h"
#include "tools/stages/simplify.h"
#include "tools/stages/tiled_refinement.h"
#include "tools/stages/vertical_error.h"

namespace {

namespace fs = std::filesystem;
using namespace gridmesh::tool;

constexpr int32_t kCoarse = 513, kFactor = 8, kSide = (kCoarse - 1) * kFactor + 1;
constexpr float kRelief = 3000.0f, kCell = 3.75f;
const double kLimits[] = {0.5, 1.0, 5.0};

double CatmullRom(double p0, double p1, double p2, double p3, double t) {
    return p1 + 0.5 * t *
                    (p2 - p0 +
                     t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 + t * (3.0 * (p1 - p2) + p3 - p0)));
}

std::vector<float> ResampledTerrain() {
    std::vector<float> coarse(size_t(kCoarse) * kCoarse);
    FillDefaultTerrain({kCoarse, kCoarse}, coarse);
    const auto at = [&](int32_t x, int32_t z) {
        x = std::clamp(x, 0, kCoarse - 1);
        z = std::clamp(z, 0, kCoarse - 1);
        return double(coarse[size_t(z) * kCoarse + size_t(x)]) * kRelief;
    };
    std::vector<float> heights(size_t(kSide) * kSide);
    for (int32_t z = 0; z < kSide; ++z) {
        const int32_t zi = std::min(z / kFactor, kCoarse - 2);
        const double tz = double(z - zi * kFactor) / kFactor;
        for (int32_t x = 0; x < kSide; ++x) {
            const int32_t xi = std::min(x / kFactor, kCoarse - 2);
            const double tx = double(x - xi * kFactor) / kFactor;
            double rows[4];
            for (int k = 0; k < 4; ++k) {
                const int32_t r = zi - 1 + k;
                rows[k] = CatmullRom(at(xi - 1, r), at(xi, r), at(xi + 1, r), at(xi + 2, r), tx);
            }
            heights[size_t(z) * kSide + size_t(x)] =
                float(CatmullRom(rows[0], rows[1], rows[2], rows[3], tz));
        }
    }
    return heights;
}

// The job's layout at --scale kCell,1,kCell, every cell on. Normals and
// texture coordinates do not matter to the refinement: left flat.
struct Grid {
    GridSize grid{kSide, kSide};
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<int32_t> triangles;

    explicit Grid(const std::vector<float>& heights) {
        vertices.resize(heights.size());
        for (int32_t z = 0; z < kSide; ++z) {
            for (int32_t x = 0; x < kSide; ++x) {
                const size_t s = size_t(z) * kSide + size_t(x);
                vertices[s] = {float(x) * kCell, heights[s], float(z) * kCell};
            }
        }
        normals.assign(heights.size(), {0.0f, 1.0f, 0.0f});
        uvs.assign(heights.size(), {0.0f, 0.0f});
        triangles.reserve(size_t(grid.cells()) * 6);
        for (int32_t z = 0; z + 1 < kSide; ++z) {
            for (int32_t x = 0; x + 1 < kSide; ++x) {
                const int32_t v = x + z * kSide;
                triangles.insert(triangles.end(),
                                 {v, v + kSide + 1, v + 1, v, v + kSide, v + kSide + 1});
            }
        }
    }
    MeshView view() const { return {grid, vertices, uvs, normals, triangles}; }
};

// Wall-clock and CPU seconds (all threads): on a shared machine the CPU
// time is the steadier of the two.
struct Seconds {
    double wall = 0, cpu = 0;
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

template <typename Make>
IndexedMesh Timed(Seconds& seconds, Make&& make) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ProcessCpuSeconds();
    IndexedMesh mesh = make();
    seconds.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds.cpu = ProcessCpuSeconds() - cpu;
    return mesh;
}

// One refinement over the whole grid, as holes and triangle budgets take.
IndexedMesh WholeGrid(const MeshView& view, double limit) {
    GreedyTriangulation triangulation(view);
    triangulation.refine({limit, {}}, std::numeric_limits<int64_t>::max());
    IndexedMesh mesh = triangulation.collect();
    OrderForDrawing(mesh);
    return mesh;
}

bool SameMesh(const IndexedMesh& a, const IndexedMesh& b) {
    return a.indices == b.indices && a.vertices.size() == b.vertices.size() &&
           std::equal(a.vertices.begin(), a.vertices.end(), b.vertices.begin(),
                      [](const Float3& p, const Float3& q) {
                          return p.x == q.x && p.y == q.y && p.z == q.z;
                      });
}

// The mesh's largest vertical error, measured here over every sample
// rather than taken from the simplifier's own account.
double MeasuredError(const MeshView& view, const IndexedMesh& mesh) {
    std::vector<uint32_t> samples(mesh.indices.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const Float3& p = mesh.vertices[mesh.indices[i]];
        samples[i] = uint32_t(std::lround(p.z / kCell) * kSide + std::lround(p.x / kCell));
    }
    return MeasureVerticalError(view, samples);
}

void RefinementTable(const Grid& grid) {
    std::printf(
        "The refinement alone (SimplifyMesh), %dx%d, tiles of %lld cells; max error measured "
        "here:\n",
        kSide, kSide, static_cast<long long>(kRefinementTileCells));
    std::printf("%-6s %-24s %9s %9s %11s %10s %9s\n", "E (m)", "simplifier", "seconds", "cpu s",
                "triangles", "max error", "speed-up");
    const MeshView view = grid.view();
    for (const double limit : kLimits) {
        Seconds whole, one, two;
        const IndexedMesh before = Timed(whole, [&] { return WholeGrid(view, limit); });
        const IndexedMesh single = Timed(one, [&] { return SimplifyMesh(view, {limit, {}}, 1); });
        const IndexedMesh pair = Timed(two, [&] { return SimplifyMesh(view, {limit, {}}, 2); });
        const auto row = [&](const char* name, Seconds seconds, const IndexedMesh& mesh) {
            std::printf("%-6.1f %-24s %9.2f %9.2f %11lld %10.4f %8.2fx\n", limit, name,
                        seconds.wall, seconds.cpu, static_cast<long long>(mesh.triangleCount()),
                        MeasuredError(view, mesh), whole.wall / seconds.wall);
        };
        row("whole grid, 1 thread", whole, before);
        row("tiles, 1 thread", one, single);
        row("tiles, 2 threads", two, pair);
        // Other tile sizes: smaller tiles keep more samples on their sides.
        for (const int64_t cells : {int64_t(128), int64_t(512)}) {
            if (cells == kRefinementTileCells) {
                continue;
            }
            Seconds seconds;
            const IndexedMesh other = Timed(seconds, [&] {
                IndexedMesh mesh = MeshOfTriangles(view, RefineInTiles(view, limit, cells, 2));
                OrderForDrawing(mesh);
                return mesh;
            });
            const std::string name = "tiles of " + std::to_string(cells) + ", 2 thr.";
            row(name.c_str(), seconds, other);
        }
        std::printf("%-6s triangles %+.2f%% against the whole grid; 1 and 2 threads %s\n", "",
                    100.0 * (double(pair.triangleCount()) / double(before.triangleCount()) - 1.0),
                    SameMesh(single, pair) ? "give the same mesh" : "DIFFER");
        std::fflush(stdout);
    }
}

using gridmesh::bench::Measured;

Measured Run(const std::string& program, const std::vector<std::string>& args,
             const fs::path& stdoutPath) {
    return gridmesh::bench::RunCommand(program, args, stdoutPath.string());
}

// "12345 triangles" and "measured max vertical error 0.4321" from the summary.
std::optional<double> NumberBefore(const std::string& text, const std::string& word) {
    const size_t at = text.find(word);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    size_t start = at;
    while (start > 0 && text[start - 1] != ' ' && text[start - 1] != '(') {
        --start;
    }
    return std::atof(text.substr(start, at - start).c_str());
}
std::optional<double> NumberAfter(const std::string& text, const std::string& words) {
    const size_t at = text.find(words);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atof(text.c_str() + at + words.size());
}

// The JavaScript meshers: each writes its triangles as 32-bit sample
// indices for this program to measure, and prints its own time.
const char* kNodeScript = R"(
import fs from 'fs';
const [,, prefix, which, raster, side, limit, out] = process.argv;
const n = Number(side), e = Number(limit);
const heights = new Float32Array(fs.readFileSync(raster).buffer.slice(0));
const modules = prefix + '/node_modules/';
let triangles, seconds;
if (which === 'delatin') {
  const { default: Delatin } = await import(modules + 'delatin/index.js');
  const start = process.hrtime.bigint();
  const tin = new Delatin(heights, n, n);
  tin.run(e);
  seconds = Number(process.hrtime.bigint() - start) / 1e9;
  triangles = Uint32Array.from(tin.triangles, (v) => tin.coords[2 * v] + n * tin.coords[2 * v + 1]);
} else {
  const { default: Martini } = await import(modules + '@mapbox/martini/index.js');
  const start = process.hrtime.bigint();
  const tile = new Martini(n).createTile(heights);
  const mesh = tile.getMesh(e);
  seconds = Number(process.hrtime.bigint() - start) / 1e9;
  triangles = Uint32Array.from(mesh.triangles,
                               (v) => mesh.vertices[2 * v] + n * mesh.vertices[2 * v + 1]);
}
fs.writeFileSync(out, Buffer.from(triangles.buffer));
console.log(seconds.toFixed(3));
)";

// A whole run's row: the command's, or a JavaScript mesher's, whose
// triangles are measured once the runs are over.
struct RunRow {
    double limit;
    std::string name;
    Measured measured;
    double simplify = 0, triangles = 0, error = -1;
    fs::path trianglesFile;  // a JavaScript mesher's output
};

RunRow CommandRow(const char* name, double limit, const Measured& m) {
    return {limit,
            name,
            m,
            NumberAfter(m.output, "simplify ").value_or(0),
            NumberBefore(m.output, " triangles;").value_or(0),
            NumberAfter(m.output, "measured max vertical error ").value_or(-1),
            {}};
}

RunRow NodeRow(const char* which, const fs::path& dir, const fs::path& raster, double limit,
               const std::string& prefix) {
    const fs::path script = dir / "mesh.mjs";
    const fs::path triangles =
        dir / (std::string(which) + "-" + std::to_string(int(limit * 10)) + ".u32");
    std::ofstream(script) << kNodeScript;
    const Measured m = Run("node",
                           {script.string(), prefix, which, raster.string(), std::to_string(kSide),
                            std::to_string(limit), triangles.string()},
                           dir / "node.txt");
    return {limit, which, m, std::atof(m.output.c_str()), 0, -1, triangles};
}

// The JavaScript meshers' triangles against every sample of the grid.
void MeasureNodeRows(const Grid& grid, std::vector<RunRow>& rows) {
    for (RunRow& row : rows) {
        if (row.trianglesFile.empty() || !fs::exists(row.trianglesFile)) {
            continue;
        }
        std::vector<uint32_t> indices(fs::file_size(row.trianglesFile) / 4);
        std::ifstream(row.trianglesFile, std::ios::binary)
            .read(reinterpret_cast<char*>(indices.data()), std::streamsize(indices.size() * 4));
        row.triangles = double(indices.size() / 3);
        row.error = MeasureVerticalError(grid.view(), indices);
        fs::remove(row.trianglesFile);
    }
}

void PrintRunRows(const std::vector<RunRow>& rows) {
    std::printf(
        "Whole runs to PLY (--scale %g,1,%g, default threads), each a process while this one "
        "holds\nlittle; simplify is the command's own stage time, for delatin and martini the "
        "meshing call's;\ntheir errors measured here over every sample:\n",
        double(kCell), double(kCell));
    std::printf("%-6s %-24s %9s %9s %10s %11s %10s %10s\n", "E (m)", "mesher", "seconds", "cpu s",
                "simplify", "triangles", "max error", "peak MiB");
    for (const RunRow& r : rows) {
        std::printf("%-6.1f %-24s %9.2f %9.2f %10.2f %11.0f %10.4f %10.1f%s\n", r.limit,
                    r.name.c_str(), r.measured.seconds, r.measured.cpuSeconds, r.simplify,
                    r.triangles, r.error, r.measured.peakMiB,
                    r.measured.exitCode == 0 ? "" : "  FAILED");
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string current = argc > 1 ? argv[1] : "build/tools/gridmesh";
    const std::string old = argc > 2 ? argv[2] : "";
    const char* dirVariable = std::getenv("GRIDMESH_BENCH_DIR");
    const fs::path dir =
        fs::path(dirVariable && *dirVariable ? dirVariable : ".") / "simplify-speed-bench";
    const char* npmVariable = std::getenv("GRIDMESH_BENCH_NPM");
    const std::string npm = fs::absolute(npmVariable && *npmVariable ? npmVariable : "build/npm");
    fs::create_directories(dir);
    const fs::path raster = dir / "terrain.f32";
    {
        const std::vector<float> heights = ResampledTerrain();
        std::ofstream(raster, std::ios::binary)
            .write(reinterpret_cast<const char*>(heights.data()),
                   std::streamsize(heights.size() * sizeof(float)));
    }
    // The runs first, while this process holds little: a child's peak
    // memory as wait4 reports it starts from this process's.
    const std::string scale = std::to_string(kCell) + ",1," + std::to_string(kCell);
    const bool node = fs::exists(fs::path(npm) / "node_modules" / "delatin");
    std::vector<RunRow> rows;
    for (const double limit : kLimits) {
        const std::vector<std::string> args = {raster.string(),
                                               "--size",
                                               std::to_string(kSide) + "x" + std::to_string(kSide),
                                               "--scale",
                                               scale,
                                               "--max-error",
                                               std::to_string(limit),
                                               "-o",
                                               (dir / "out.ply").string()};
        rows.push_back(
            CommandRow("gridmesh (this build)", limit, Run(current, args, dir / "summary.txt")));
        if (!old.empty()) {
            rows.push_back(
                CommandRow("gridmesh (old build)", limit, Run(old, args, dir / "summary.txt")));
        }
        if (node) {
            for (const char* which : {"delatin", "martini"}) {
                rows.push_back(NodeRow(which, dir, raster, limit, npm));
            }
        }
    }
    std::vector<float> heights(size_t(kSide) * kSide);
    std::ifstream(raster, std::ios::binary)
        .read(reinterpret_cast<char*>(heights.data()), std::streamsize(heights.size() * 4));
    const Grid grid(heights);
    heights = {};
    MeasureNodeRows(grid, rows);
    PrintRunRows(rows);
    if (!node) {
        std::printf("(delatin and martini not run: nothing in %s/node_modules)\n\n", npm.c_str());
    }
    if (!std::getenv("GRIDMESH_BENCH_SKIP_REFINEMENT")) {
        RefinementTable(grid);
    }
    fs::remove_all(dir);
    return 0;
}
