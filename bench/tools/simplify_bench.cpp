// Simplified meshes of a fractal terrain at several vertical error limits:
// triangles, vertices, the measured largest vertical error and the time, for
// the command's greedy Delaunay refinement and for meshoptimizer's
// simplifier with locked borders (its target error searched until the
// measured vertical error is within the same limit).
//
// GreedyDelaunay times the whole of SimplifyMesh: the refinement, the error
// measured afterwards over every sample, and the drawing order. At E = 0.1
// on 1025^2 (420 263 triangles) that is about 0.7 s on the two-core build
// machine, of which meshoptimizer's vertex-cache pass takes about 0.13 s and
// the measuring about 0.06 s. On a shared machine single iterations vary by
// a third; take the median of a few:
//   tools_simplify_bench --benchmark_filter=Greedy --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/inputs/default_terrain.h"
#include "tools/stages/simplify.h"
#include "tools/stages/vertical_error.h"

namespace gridmesh::tool {
namespace {

// The built-in terrain's heights at any size, at the command's default
// scale, laid out as the job writes them, every cell on.
struct TerrainMesh {
    GridSize grid;
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<int32_t> triangles;
    std::vector<uint32_t> cellTriangles;  // the same, as one triangle list

    explicit TerrainMesh(int32_t side) : grid{side, side} {
        std::vector<float> heights(size_t(grid.samples()));
        FillDefaultTerrain(grid, heights);
        const float rise = float(side - 1) / 8.0f;
        for (int32_t z = 0; z < side; ++z) {
            for (int32_t x = 0; x < side; ++x) {
                vertices.push_back({float(x), rise * heights[size_t(x + z * side)], float(z)});
                normals.push_back({0.0f, 1.0f, 0.0f});
                uvs.push_back({float(x) / float(side - 1), float(z) / float(side - 1)});
            }
        }
        for (int32_t z = 0; z + 1 < side; ++z) {
            for (int32_t x = 0; x + 1 < side; ++x) {
                const int32_t v = x + z * side;
                triangles.insert(triangles.end(),
                                 {v, v + side + 1, v + 1, v, v + side, v + side + 1});
            }
        }
        cellTriangles.assign(triangles.begin(), triangles.end());
    }

    MeshView view() const { return {grid, vertices, uvs, normals, triangles}; }
};

const TerrainMesh& TerrainOfSide(int32_t side) {
    static std::map<int32_t, std::unique_ptr<TerrainMesh>> meshes;
    auto& mesh = meshes[side];
    if (!mesh) {
        mesh = std::make_unique<TerrainMesh>(side);
    }
    return *mesh;
}

// Limits in height units; the terrain rises to an eighth of its side.
double LimitOf(const benchmark::State& state) { return double(state.range(1)) / 1000.0; }

void SetFigures(benchmark::State& state, int64_t triangles, size_t vertices, double error,
                const TerrainMesh& t) {
    state.counters["triangles"] = double(triangles);
    state.counters["vertices"] = double(vertices);
    state.counters["max_error"] = error;
    state.counters["of_full_%"] = 100.0 * double(triangles) / double(2 * t.grid.cells());
}

void GreedyDelaunay(benchmark::State& state) {
    const TerrainMesh& terrain = TerrainOfSide(int32_t(state.range(0)));
    IndexedMesh mesh;
    for (auto _ : state) {
        mesh = SimplifyMesh(terrain.view(), {.maxError = LimitOf(state), .maxTriangles = {}});
    }
    SetFigures(state, mesh.triangleCount(), mesh.vertices.size(), mesh.maxError, terrain);
}

std::vector<uint32_t> MeshoptAt(const TerrainMesh& terrain, float targetError, float& resultError) {
    std::vector<uint32_t> indices(terrain.cellTriangles.size());
    const size_t count =
        meshopt_simplify(indices.data(), terrain.cellTriangles.data(), indices.size(),
                         &terrain.vertices[0].x, terrain.vertices.size(), sizeof(Float3), 0,
                         targetError, meshopt_SimplifyLockBorder, &resultError);
    indices.resize(count);
    return indices;
}

// The largest target error whose result stays within the vertical limit,
// by bisection on a log scale.
float MeshoptTargetFor(const TerrainMesh& terrain, double limit) {
    float low = 1e-7f, high = 1e-1f, ignored = 0.0f;
    for (int step = 0; step < 12; ++step) {
        const float middle = std::sqrt(low * high);
        const double error =
            MeasureVerticalError(terrain.view(), MeshoptAt(terrain, middle, ignored));
        (error <= limit ? low : high) = middle;
    }
    return low;
}

void MeshoptLockedBorder(benchmark::State& state) {
    const TerrainMesh& terrain = TerrainOfSide(int32_t(state.range(0)));
    const float target = MeshoptTargetFor(terrain, LimitOf(state));
    std::vector<uint32_t> indices;
    float resultError = 0.0f;
    for (auto _ : state) {
        indices = MeshoptAt(terrain, target, resultError);
    }
    size_t vertices = 0;
    std::vector<uint8_t> used(terrain.vertices.size());
    for (uint32_t i : indices) {
        vertices += !used[i]++;
    }
    SetFigures(state, int64_t(indices.size() / 3), vertices,
               MeasureVerticalError(terrain.view(), indices), terrain);
}

// Vertex-cache figures (meshoptimizer's model of a 16-entry FIFO cache):
// vertices transformed per triangle (ACMR; 0.5 is the floor for a grid) and
// per vertex (ATVR; 1 is the floor), for the grid as the writers order it
// (strips of cells), the grid in meshoptimizer's order, and a simplified mesh.
void VertexCache(benchmark::State& state) {
    const TerrainMesh& terrain = TerrainOfSide(513);
    IndexedMesh mesh;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:
                mesh = IndexedCopy(terrain.view());
                break;
            case 1:
                mesh = IndexedCopy(terrain.view());
                OrderForDrawing(mesh);
                break;
            default:
                mesh = SimplifyMesh(terrain.view(), {.maxError = 0.25, .maxTriangles = {}});
        }
    }
    const meshopt_VertexCacheStatistics stats = meshopt_analyzeVertexCache(
        mesh.indices.data(), mesh.indices.size(), mesh.vertices.size(), 16, 0, 0);
    state.counters["acmr"] = stats.acmr;
    state.counters["atvr"] = stats.atvr;
    const char* labels[] = {"grid as written (strips)", "grid in meshoptimizer's order",
                            "simplified, 0.25"};
    state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(VertexCache)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void Limits(benchmark::internal::Benchmark* b, int64_t side) {
    for (int64_t milli : {100, 250, 500, 1000, 2000}) {
        b->Args({side, milli});
    }
    b->ArgNames({"side", "limit_milli"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(GreedyDelaunay)->Apply([](auto* b) { Limits(b, 1025); });
BENCHMARK(GreedyDelaunay)->Apply([](auto* b) { Limits(b, 513); });
BENCHMARK(MeshoptLockedBorder)->Apply([](auto* b) { Limits(b, 513); }) -> Iterations(1);

}  // namespace
}  // namespace gridmesh::tool

BENCHMARK_MAIN();
