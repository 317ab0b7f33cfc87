#include "command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "default_terrain.h"
#include "glb_compress.h"
#include "grid_size.h"
#include "heightmap_reader.h"
#include "hole_mask.h"
#include "host/gridmesh_host.h"
#include "mesh_check.h"
#include "mesh_writer.h"
#include "normal_map.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "simplify.h"
#include "solid_base.h"
#include "tool_error.h"

namespace gridmesh::tool {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StageTimes {
    double read = 0, mesh = 0, simplify = 0, write = 0, normalMap = 0;
};

struct Summary {
    GridSize grid;
    int64_t triangles = 0;
    unsigned threads = 0;
    uint64_t meshBytes = 0;
    StageTimes times;
    std::optional<IndexedMesh> simplified;
    std::optional<IndexedMesh> solid;
    std::optional<IndexedMesh> gridCopy;  // the full grid, reordered to be compressed
    std::optional<CompressedGlbSizes> compressed;
};

// Where the heights come from: a file, or the built-in terrain.
struct HeightSource {
    std::unique_ptr<HeightmapReader> reader;  // null for the built-in terrain
    GridSize grid;
    std::string name;
};

// The grid limits are checked from the file's header, before the reader or
// the mesh allocates anything for the grid. (The built-in terrain's size is
// fixed and within them.)
HeightSource OpenHeightSource(const Options& options) {
    if (options.input.empty()) return {nullptr, kDefaultTerrainSize, "built-in terrain"};
    auto reader = HeightmapReader::Open(options.input, options.size, CheckGridSize);
    const GridSize grid = reader->size();
    return {std::move(reader), grid, options.input};
}

void ReadHeights(HeightSource& source, host::GridMesh& mesh, Progress& progress) {
    const GridSize grid = source.grid;
    std::span<float> heights = mesh.heights();
    if (!source.reader) {
        FillDefaultTerrain(grid, heights);
        return;
    }
    const size_t width = size_t(grid.width);
    for (int32_t z = 0; z < grid.depth; ++z) {
        source.reader->readRow(heights.subspan(size_t(z) * width, width));
        progress.update(double(z + 1) / grid.depth);
    }
}

void ApplyHoles(const Options& options, GridSize grid, host::GridMesh& mesh) {
    if (!options.holesMask.empty()) ApplyHoleMask(options.holesMask, grid, mesh.cellFlags());
    if (options.holesBelow) ApplyHolesBelow(*options.holesBelow, grid, mesh.heights(), mesh.cellFlags());
}

MeshView ViewOf(const host::GridMesh& mesh, GridSize grid) {
    return {grid, mesh.vertices(), mesh.uvs(), mesh.normals(), mesh.triangles()};
}

bool Simplifies(const Options& options) { return options.maxError || options.maxTriangles; }

// ", simplify 0.120 s (8123 vertices, measured max vertical error 0.0991)"
std::string SimplifyText(const Summary& s) {
    if (!s.simplified) return {};
    char text[160];
    std::snprintf(text, sizeof text, ", simplify %.3f s (%zu vertices, measured max vertical error %.6g)",
                  s.times.simplify, s.simplified->vertices.size(), s.simplified->maxError);
    return text;
}

// ", compressed: 19.1% of the 14.7 MB of plain arrays"
std::string CompressText(const Summary& s) {
    if (!s.compressed) return {};
    char text[96];
    std::snprintf(text, sizeof text, ", compressed: %.1f%% of the %.1f MB of plain arrays",
                  100.0 * double(s.compressed->fileBytes) / double(s.compressed->plainBufferBytes),
                  double(s.compressed->plainBufferBytes) / 1e6);
    return text;
}

void PrintSummary(const Summary& s, const Options& options) {
    const double megabytes = double(s.meshBytes) / 1e6;
    std::string normalMap, outputs = options.output;
    if (!options.normalMap.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", normal map %.3f s", s.times.normalMap);
        normalMap = text;
        outputs += ", " + options.normalMap;
    }
    std::printf("gridmesh: %lld samples (%s), %lld triangles; read %.3f s, mesh %.3f s (%.1f M samples/s, "
                "%u threads)%s, write %.3f s (%.1f MB%s, %.0f MB/s)%s -> %s\n",
                static_cast<long long>(s.grid.samples()), FormatGridSize(s.grid).c_str(),
                static_cast<long long>(s.triangles), s.times.read, s.times.mesh,
                double(s.grid.samples()) / 1e6 / std::max(s.times.mesh, 1e-9), s.threads,
                SimplifyText(s).c_str(), s.times.write, megabytes, CompressText(s).c_str(),
                megabytes / std::max(s.times.write, 1e-9), normalMap.c_str(), outputs.c_str());
    std::fflush(stdout);
}

// The mesh to compress: a simplified or solid mesh is already in drawing
// order; the full grid is copied and reordered.
const IndexedMesh& MeshToCompress(Summary& s, const MeshView& written) {
    if (s.solid) return *s.solid;
    if (s.simplified) return *s.simplified;
    s.gridCopy = IndexedCopy(written);
    OrderForDrawing(*s.gridCopy);
    return *s.gridCopy;
}

// Runs one stage under a progress label; returns its wall-clock seconds.
template <typename Stage>
double TimeStage(Progress& progress, const std::string& label, Stage&& stage) {
    const auto start = Clock::now();
    progress.begin(label);
    stage();
    progress.end();
    return SecondsSince(start);
}

void Run(const Options& options) {
    HeightSource source = OpenHeightSource(options);
    const GridSize grid = source.grid;
    const MeshFormat format = *MeshFormatForPath(options.output);

    // Outputs and the library are checked before the long work starts.
    OutputFile meshFile(options.output);
    std::optional<OutputFile> normalFile;
    if (!options.normalMap.empty()) normalFile.emplace(options.normalMap);
    const host::JobLibrary library(host::DefaultLibraryPath());

    const bool floats = source.reader && source.reader->storesFloats();
    // GridMesh reports a failed allocation as a HostError naming the grid.
    host::GridMesh mesh(grid.width, grid.depth, options.scale.value_or(DefaultScale(grid, floats)));
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    const auto showProgress = [&](double fraction) { progress.update(fraction); };
    Summary summary;
    summary.grid = grid;

    summary.times.read = TimeStage(progress, "reading " + source.name, [&] {
        ReadHeights(source, mesh, progress);
        ApplyHoles(options, grid, mesh);
    });
    summary.times.mesh = TimeStage(progress, "meshing " + FormatGridSize(grid), [&] {
        summary.threads = host::Run(library, mesh, {.threads = options.threads, .batch = options.batch}).threads;
        CheckMeshValues(ViewOf(mesh, grid), source.name);
    });
    const MeshView view = ViewOf(mesh, grid);
    if (Simplifies(options)) {
        summary.times.simplify = TimeStage(progress, "simplifying", [&] {
            summary.simplified = SimplifyMesh(view, {options.maxError, options.maxTriangles});
        });
    }
    if (options.base) {
        summary.solid = AddSolidBase(summary.simplified ? summary.simplified->view() : view, *options.base);
    }
    const MeshView written = summary.solid        ? summary.solid->view()
                             : summary.simplified ? summary.simplified->view()
                                                  : view;
    summary.times.write = TimeStage(progress, "writing " + options.output, [&] {
        if (options.compress) {
            summary.compressed = WriteCompressedGlb(MeshToCompress(summary, written), meshFile);
            summary.triangles = summary.compressed->triangles;
        } else {
            summary.triangles = WriteMesh(format, written, meshFile, showProgress);
        }
    });
    summary.meshBytes = meshFile.bytesWritten();
    if (normalFile) {
        summary.times.normalMap = TimeStage(progress, "writing " + options.normalMap, [&] {
            WriteNormalMap(grid, view.normals, *normalFile, showProgress);
        });
    }
    // Both files are complete and closed before either replaces its target,
    // so any failure up to the renames leaves both targets as they were. The
    // mesh is renamed last: a mesh newer than the run means both are done.
    CommitTogether({normalFile ? &*normalFile : nullptr, &meshFile});

    if (!options.quiet) PrintSummary(summary, options);
}

int ReportError(std::string_view message) {
    std::fflush(stdout);
    if (isatty(STDERR_FILENO)) std::fputs("\r\x1b[K", stderr);  // clear a progress line
    std::fprintf(stderr, "gridmesh: error: %s\n", OneLine(message).c_str());
    return kExitFailure;
}

}  // namespace

int RunGridmesh(int argc, const char* const* argv) {
    try {
        const ParseOutcome parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
        if (!parsed.options) return parsed.exitCode;
        Run(*parsed.options);
        return kExitOk;
    } catch (const UsageError& error) {
        ReportError(error.what());
        return kExitUsage;
    } catch (const host::JobError& error) {
        return ReportError("the job failed: " + error.typeName() + ": " + error.message());
    } catch (const std::bad_alloc&) {
        return ReportError("out of memory");
    } catch (const std::exception& error) {
        return ReportError(error.what());
    } catch (...) {
        return ReportError("unexpected failure");
    }
}

}  // namespace gridmesh::tool
