// Write throughput of each mesh format, the normal map and the hillshade, on a synthetic
// grid with every cell on, and the cost of the value check before them. Each format is written
// twice: to a memory file system (/dev/shm), which shows the cost of formatting alone, and to disk
// ($GRIDMESH_BENCH_DIR or the current directory) until fsync returns.
// Rates are per wall-clock second: bytes of file and grid samples.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/outputs/hillshade.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/normal_map.h"
#include "tools/outputs/output_file.h"
#include "tools/stages/mesh_check.h"

namespace gridmesh::tool {
namespace {

struct BenchMesh {
    GridSize grid;
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<int32_t> triangles;
    std::vector<float> heights;
    std::vector<uint8_t> cellFlags;

    explicit BenchMesh(int32_t side)
        : grid{side, side}, cellFlags(size_t(side - 1) * size_t(side - 1), 1) {
        const size_t samples = size_t(grid.samples());
        vertices.reserve(samples);
        normals.reserve(samples);
        uvs.reserve(samples);
        for (int32_t z = 0; z < side; ++z) {
            for (int32_t x = 0; x < side; ++x) {
                const float h = std::sin(0.01f * float(x)) * std::cos(0.013f * float(z));
                vertices.push_back({float(x), 40.0f * h, float(z)});
                heights.push_back(40.0f * h);
                // Slopes both ways, so no image channel is constant.
                const float dx = std::cos(0.01f * float(x)), dz = std::sin(0.013f * float(z));
                const float len = std::sqrt(dx * dx + dz * dz + 1.0f);
                normals.push_back({-dx / len, 1.0f / len, -dz / len});
                uvs.push_back({float(x) / float(side - 1), float(z) / float(side - 1)});
            }
        }
        field = {grid, heights, cellFlags, {1.0f, 1.0f, 1.0f}};
        triangles.reserve(size_t(grid.cells()) * 6);
        for (int32_t z = 0; z + 1 < side; ++z) {
            for (int32_t x = 0; x + 1 < side; ++x) {
                const int32_t v = x + z * side;
                triangles.insert(triangles.end(),
                                 {v, v + side + 1, v + 1, v, v + side, v + side + 1});
            }
        }
    }

    MeshView view() const { return {grid, vertices, uvs, normals, triangles}; }
    ImageArea hillshadeArea() const { return {field, WholeGrid(grid)}; }
    HeightField field;
};

// One mesh per size, built once: building takes longer than writing.
const BenchMesh& MeshOfSide(int32_t side) {
    static std::vector<std::unique_ptr<BenchMesh>> meshes;
    for (const auto& mesh : meshes) {
        if (mesh->grid.width == side) {
            return *mesh;
        }
    }
    meshes.push_back(std::make_unique<BenchMesh>(side));
    return *meshes.back();
}

std::string DiskDirectory() {
    const char* dir = std::getenv("GRIDMESH_BENCH_DIR");
    return dir && *dir ? dir : ".";
}

enum class Target { Memory, Disk };

void FlushToDevice(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}
enum class Output { Glb, Ply, Obj, NormalMap, Hillshade };

void WriteOnce(const MeshView& view, Output output, const std::string& path, uint64_t& bytes) {
    OutputFile out(path);
    switch (output) {
        case Output::Glb:
            WriteMesh(MeshFormat::Glb, view, out);
            break;
        case Output::Ply:
            WriteMesh(MeshFormat::Ply, view, out);
            break;
        case Output::Obj:
            WriteMesh(MeshFormat::Obj, view, out);
            break;
        case Output::NormalMap:
            WriteNormalMap(view.grid, view.normals, out);
            break;
        case Output::Hillshade:
            WriteHillshade(MeshOfSide(view.grid.width).hillshadeArea(), ShadeOptions{}, out);
            break;
    }
    bytes = out.bytesWritten();
    out.commit();
}

void BM_Write(benchmark::State& state, Output output, Target target, const char* extension) {
    const BenchMesh& mesh = MeshOfSide(int32_t(state.range(0)));
    const std::string dir = target == Target::Memory ? "/dev/shm" : DiskDirectory();
    const std::string path = dir + "/gridmesh-bench-" + std::to_string(getpid()) + extension;
    uint64_t bytes = 0;
    for (auto _ : state) {
        WriteOnce(mesh.view(), output, path, bytes);
        // Disk runs are timed until the file is on the device, not just in
        // the page cache: that is the rate a disk-bound writer can reach.
        if (target == Target::Disk) {
            FlushToDevice(path);
        }
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * mesh.grid.samples());
    state.counters["file_MB"] = double(bytes) / 1e6;
}

// The value check the command runs between the job and the writers: one
// read of the three arrays, to set against the cost of writing them.
void BM_CheckMeshValues(benchmark::State& state) {
    const BenchMesh& mesh = MeshOfSide(int32_t(state.range(0)));
    for (auto _ : state) {
        CheckMeshValues(mesh.view(), "bench");
    }
    const int64_t bytes = mesh.grid.samples() * int64_t(sizeof(Float3) * 2 + sizeof(Float2));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * mesh.grid.samples());
}

}  // namespace

BENCHMARK(BM_CheckMeshValues)->Arg(1025)->Unit(benchmark::kMillisecond)->UseRealTime();

#define GRIDMESH_WRITE_BENCH(name, output, target, extension)    \
    BENCHMARK_CAPTURE(BM_Write, name, output, target, extension) \
        ->Unit(benchmark::kMillisecond)                          \
        ->UseRealTime()

GRIDMESH_WRITE_BENCH(glb_memory, Output::Glb, Target::Memory, ".glb")->Arg(1025);
GRIDMESH_WRITE_BENCH(glb_disk, Output::Glb, Target::Disk, ".glb")->Arg(4097)->Iterations(3);
GRIDMESH_WRITE_BENCH(ply_memory, Output::Ply, Target::Memory, ".ply")->Arg(1025);
GRIDMESH_WRITE_BENCH(obj_memory, Output::Obj, Target::Memory, ".obj")->Arg(1025);
GRIDMESH_WRITE_BENCH(normal_map_memory, Output::NormalMap, Target::Memory, ".png")->Arg(1025);
GRIDMESH_WRITE_BENCH(hillshade_memory, Output::Hillshade, Target::Memory, ".png")->Arg(1025);
// The images set against the GLB of the same 4097 x 4097 grid: they should
// take no longer.
GRIDMESH_WRITE_BENCH(normal_map_disk, Output::NormalMap, Target::Disk, ".png")
    ->Arg(4097)
    ->Iterations(3);
GRIDMESH_WRITE_BENCH(hillshade_disk, Output::Hillshade, Target::Disk, ".png")
    ->Arg(4097)
    ->Iterations(3);

}  // namespace gridmesh::tool

BENCHMARK_MAIN();
