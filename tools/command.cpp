#include "tools/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/drawing_order.h"
#include "tools/grid_size.h"
#include "tools/indexed_mesh.h"
#include "tools/info.h"
#include "tools/inputs/default_terrain.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/georeference.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/inputs/hole_mask.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/options.h"
#include "tools/outputs/glb_compress.h"
#include "tools/outputs/hillshade.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/normal_map.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/same_file.h"
#include "tools/outputs/stl_writer.h"
#include "tools/outputs/terrain_image.h"
#include "tools/outputs/threemf_writer.h"
#include "tools/progress.h"
#include "tools/stages/mesh_check.h"
#include "tools/stages/simplify.h"
#include "tools/stages/solid_base.h"
#include "tools/stages/tangent_bake.h"
#include "tools/stages/unused_vertices.h"
#include "tools/tiled_run.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StageTimes {
    double read = 0, mesh = 0, simplify = 0, bake = 0, write = 0, normalMap = 0, hillshade = 0,
           slope = 0;
};

// How an STL or 3MF model's millimetres relate to the mesh's units.
struct PrintScale {
    float millimetresPerUnit = 1.0f;
    float verticalFactor = 1.0f;  // --z-factor: heights over the horizontal scale
    Float3 sizeMillimetres{};     // the written model's extent along x, y and z
};

struct Summary {
    GridSize grid;
    int64_t triangles = 0;
    unsigned threads = 0;
    uint64_t meshBytes = 0;
    StageTimes times;
    std::optional<IndexedMesh> simplified;
    std::optional<IndexedMesh> solid;
    std::optional<CompressedGlbSizes> compressed;
    std::optional<PositionSteps> steps;            // the compressed file's
    std::optional<TangentSpaceMap> normalTexture;  // baked for the simplified mesh
    std::vector<uint8_t> normalTexturePng;
    std::optional<PrintScale> print;
};

// Where the heights come from: a file, or the built-in terrain.
struct HeightSource {
    std::unique_ptr<HeightmapReader> reader;  // null for the built-in terrain
    GridSize grid;
    std::string name;
    std::optional<Georeference> georeference;  // a georeferenced GDAL raster's
};

// The grid limits are checked from the file's header, before the reader or
// the mesh allocates anything for the grid. (The built-in terrain's size is
// fixed and within them.) A tiled run meets one run's limits tile by tile.
HeightSource OpenHeightSource(const Options& options) {
    const SizeCheck check = options.tileSize ? CheckTiledGridSize : CheckSingleRunGridSize;
    if (options.input.empty()) {
        return {nullptr, kDefaultTerrainSize, "built-in terrain", std::nullopt};
    }
    if (!options.mosaic.empty()) {
        auto raster = GdalRaster::OpenMosaic(options.mosaic, options.raster, check);
        const GridSize grid = raster->size();
        std::optional<Georeference> geo = raster->georeference();
        return {std::move(raster), grid,
                "mosaic of " + std::to_string(options.mosaic.size()) + " rasters", std::move(geo)};
    }
    // An RGB-encoded PNG is decoded by its own reader, georeferenced or not.
    if (options.encoding == HeightEncoding::Grey && ReadsThroughGdal(options.input)) {
        auto raster = GdalRaster::Open(options.input, options.raster, check);
        const GridSize grid = raster->size();
        std::optional<Georeference> geo = raster->georeference();
        return {std::move(raster), grid, options.input, std::move(geo)};
    }
    auto reader = HeightmapReader::Open(options.input, options.size, check, options.encoding);
    const GridSize grid = reader->size();
    return {std::move(reader), grid, options.input, std::nullopt};
}

// --scale, else true scale for a georeferenced raster, else the default;
// --z-factor then exaggerates the heights.
host::Float3 ScaleFor(const Options& options, const HeightSource& source) {
    const bool floats = source.reader && source.reader->storesFloats();
    std::optional<host::Float3> scale = options.scale;
    if (!scale && source.georeference) {
        scale = TrueScale(*source.georeference);
    }
    host::Float3 result = scale.value_or(DefaultScale(source.grid, floats));
    if (options.zFactor) {
        result.y *= *options.zFactor;
    }
    return result;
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
    if (!options.holesMask.empty()) {
        ApplyHoleMask(options.holesMask, grid, mesh.quadFlags());
    }
    if (options.holesBelow) {
        ApplyHolesBelow(*options.holesBelow, grid, mesh.heights(), mesh.quadFlags());
    }
}

// Nodata (NaN) samples cut holes, then get heights from their valid
// neighbours so the normals beside a hole stay true.
void CutAndFillNoData(const HeightSource& source, host::GridMesh& mesh, Progress& progress) {
    const int64_t missing = CutNoDataHoles(source.grid, mesh.heights(), mesh.quadFlags());
    if (missing > 0) {
        char label[96];
        std::snprintf(label, sizeof label, "filling %lld nodata heights",
                      static_cast<long long>(missing));
        progress.begin(label);
        FillNoDataOrRefuse(source.grid, mesh.heights(), source.name,
                           [&progress](double fraction) { progress.update(fraction); });
    }
}

// Drops the vertices no triangle uses, in the host's arrays: the run is over
// and nothing reads them but the mesh writer, so they are reordered in place
// rather than copied.
MeshView ViewOfUsedVertices(host::GridMesh& mesh, GridSize grid) {
    const auto vertices = mesh.vertices();
    const auto uvs = mesh.uvs();
    const auto normals = mesh.normals();
    const auto triangles = mesh.triangles();
    const std::span<host::Float3> v(const_cast<host::Float3*>(vertices.data()), vertices.size());
    const std::span<host::Float2> t(const_cast<host::Float2*>(uvs.data()), uvs.size());
    const std::span<host::Float3> n(const_cast<host::Float3*>(normals.data()), normals.size());
    const std::span<int32_t> i(const_cast<int32_t*>(triangles.data()), triangles.size());
    const size_t kept = size_t(DropUnusedVertices(grid, v, t, n, i));
    return {grid, v.first(kept), t.first(kept), n.first(kept), i};
}

MeshView ViewOf(const host::GridMesh& mesh, GridSize grid) {
    return {grid, mesh.vertices(), mesh.uvs(), mesh.normals(), mesh.triangles()};
}

bool Simplifies(const Options& options) { return options.maxError || options.maxTriangles; }

// A glTF simplified to --max-error gets the full grid's normals as a
// tangent-space normal texture; the compressed GLB has no room for it yet
// and a solid's walls have no normals of the grid to bake.
bool BakesNormalTexture(const Options& options, MeshFormat format) {
    return options.maxError && (format == MeshFormat::Glb || format == MeshFormat::Gltf) &&
           !options.compress && !options.base;
}

// ", simplify 0.120 s (8123 vertices, measured max vertical error 0.0991)"
std::string SimplifyText(const Summary& s) {
    if (!s.simplified) {
        return {};
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  ", simplify %.3f s (%zu vertices, measured max vertical error %.6g)",
                  s.times.simplify, s.simplified->vertices.size(), s.simplified->maxError);
    if (!s.normalTexture) {
        return text;
    }
    char bake[96];
    std::snprintf(bake, sizeof bake, ", normal texture %.3f s (%s)", s.times.bake,
                  FormatGridSize(s.normalTexture->size).c_str());
    return text + std::string(bake);
}

// ", compressed: 19.1% of the 14.7 MB of plain arrays"
std::string CompressText(const Summary& s) {
    if (!s.compressed) {
        return {};
    }
    char text[96];
    std::snprintf(text, sizeof text, ", compressed: %.1f%% of the %.1f MB of plain arrays",
                  100.0 * double(s.compressed->fileBytes) / double(s.compressed->plainBufferBytes),
                  double(s.compressed->plainBufferBytes) / 1e6);
    return text;
}

// 50000 as "50 000"; small ratios with three digits.
std::string ScaleNumber(double value) {
    char text[32];
    if (!(value >= 1000.0) || !(value < 1e15)) {
        std::snprintf(text, sizeof text, "%.3g", value);
        return text;
    }
    std::snprintf(text, sizeof text, "%.0f", std::round(value));
    std::string digits = text;
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, " ");
    }
    return digits;
}

// ", print 100.0 x 61.2 x 12.3 mm, scale 1:291 600, vertical 1:145 800 (x2)":
// a mesh unit taken as a metre, as a georeferenced raster's true scale is.
std::string PrintText(const Summary& s) {
    if (!s.print) {
        return {};
    }
    const PrintScale& p = *s.print;
    const double ratio = 1000.0 / double(p.millimetresPerUnit);
    char text[192];
    std::snprintf(text, sizeof text,
                  ", print %.1f x %.1f x %.1f mm, scale 1:%s, vertical 1:%s (x%g)",
                  double(p.sizeMillimetres.x), double(p.sizeMillimetres.y),
                  double(p.sizeMillimetres.z), ScaleNumber(ratio).c_str(),
                  ScaleNumber(ratio / double(p.verticalFactor)).c_str(), double(p.verticalFactor));
    return text;
}

void PrintSummary(const Summary& s, const Options& options, std::FILE* stream) {
    const double megabytes = double(s.meshBytes) / 1e6;
    std::string normalMap, outputs = options.output;
    if (!options.normalMap.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", normal map %.3f s", s.times.normalMap);
        normalMap = text;
        outputs += ", " + options.normalMap;
    }
    if (!options.hillshade.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", hillshade %.3f s", s.times.hillshade);
        normalMap += text;
        outputs += ", " + options.hillshade;
    }
    if (!options.slope.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", slope %.3f s", s.times.slope);
        normalMap += text;
        outputs += ", " + options.slope;
    }
    std::fprintf(
        stream,
        "gridmesh: %lld samples (%s), %lld triangles; read %.3f s, mesh %.3f s (%.1f M samples/s, "
        "%u threads)%s, write %.3f s (%.1f MB%s, %.0f MB/s)%s%s -> %s\n",
        static_cast<long long>(s.grid.samples()), FormatGridSize(s.grid).c_str(),
        static_cast<long long>(s.triangles), s.times.read, s.times.mesh,
        double(s.grid.samples()) / 1e6 / std::max(s.times.mesh, 1e-9), s.threads,
        SimplifyText(s).c_str(), s.times.write, megabytes, CompressText(s).c_str(),
        megabytes / std::max(s.times.write, 1e-9), normalMap.c_str(), PrintText(s).c_str(),
        outputs.c_str());
}

// Writes the compressed GLB: a simplified or solid mesh is already in
// drawing order; the full grid is put in that order without copying its
// vertex arrays.
CompressedGlbSizes WriteCompressed(const Summary& s, const MeshView& written, OutputFile& out) {
    if (s.solid) {
        return WriteCompressedGlb(*s.solid, *s.steps, out, written.assetExtras);
    }
    if (s.simplified) {
        return WriteCompressedGlb(*s.simplified, *s.steps, out, written.assetExtras);
    }
    return WriteCompressedGlb(written, DrawingOrderOf(written), *s.steps, out, written.assetExtras);
}

// One millimetre per mesh unit, or what makes the longer side of the
// surface's footprint --print-size millimetres long.
float MillimetresPerUnit(const Options& options, const MeshView& surface) {
    if (!options.printSize) {
        return 1.0f;
    }
    const double side = LongestFootprintSide(surface);
    if (!(side > 0.0)) {
        throw ToolError("cannot fit --print-size: the mesh has no extent across");
    }
    return float(double(*options.printSize) / side);
}

// The mesh the file gets: the simplified mesh, the solid made from it or
// from the grid, or the grid itself with its unused vertices dropped. A
// print format's scale is set here first, as its --base is in millimetres.
MeshView MeshToWrite(const Options& options, MeshFormat format, host::GridMesh& mesh, GridSize grid,
                     Summary& summary) {
    const MeshView surface = summary.simplified ? summary.simplified->view() : ViewOf(mesh, grid);
    if (IsPrintFormat(format)) {
        summary.print =
            PrintScale{MillimetresPerUnit(options, surface), options.zFactor.value_or(1.0f)};
    }
    if (options.base) {
        const float depth =
            summary.print ? *options.base / summary.print->millimetresPerUnit : *options.base;
        summary.solid = AddSolidBase(surface, depth);
        return summary.solid->view();
    }
    if (summary.simplified) {
        return summary.simplified->view();
    }
    return ViewOfUsedVertices(mesh, grid);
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

// A folder of tiles, each meshed by its own run of the job.
void RunTiles(const Options& options) {
    HeightSource source = OpenHeightSource(options);
    const host::JobLibrary library(host::DefaultLibraryPath());
    const TiledInput input{source.reader.get(), source.grid, source.name,
                           source.georeference ? &*source.georeference : nullptr,
                           ScaleFor(options, source)};
    RunTiled(options, input, library);
}

// Before anything is read or written: an output must not overwrite an
// input, nor another output.
void RequireSeparateFiles(const Options& options, MeshFormat format) {
    const bool gltf = format == MeshFormat::Gltf;
    std::vector<NamedFile> inputs = {{"input", options.input}, {"hole mask", options.holesMask}};
    for (size_t k = 1; k < options.mosaic.size(); ++k) {
        inputs.push_back({"input", options.mosaic[k]});
    }
    RequireSeparateOutputs(
        inputs, {{"output", options.output},
                 {"normal map", options.normalMap},
                 {"hillshade", options.hillshade},
                 {"slope", options.slope},
                 {"glTF buffer", gltf ? GltfBufferPath(options.output) : std::string()}});
}

// The files a run writes, opened (and so checked) before the long work starts.
struct OutputFiles {
    OutputFiles(const Options& options, MeshFormat format) : mesh(options.output) {
        if (format == MeshFormat::Gltf) {
            buffer.emplace(GltfBufferPath(options.output));
        }
        if (!options.normalMap.empty()) {
            normalMap.emplace(options.normalMap);
        }
        if (!options.hillshade.empty()) {
            hillshade.emplace(options.hillshade);
        }
        if (!options.slope.empty()) {
            slope.emplace(options.slope);
        }
    }

    uint64_t meshBytes() { return mesh.bytesWritten() + (buffer ? buffer->bytesWritten() : 0); }

    // Every file is complete and closed before any replaces its target, so
    // any failure up to the renames leaves every target as it was. The mesh
    // is renamed last: a mesh newer than the run means all are done.
    void commit() {
        for (auto& sidecar : sidecars) {
            sidecar->commit();
        }
        CommitTogether({normalMap ? &*normalMap : nullptr, hillshade ? &*hillshade : nullptr,
                        slope ? &*slope : nullptr, buffer ? &*buffer : nullptr, &mesh});
    }

    void keepSidecars(std::vector<std::unique_ptr<OutputFile>> files) {
        for (auto& file : files) {
            sidecars.push_back(std::move(file));
        }
    }

    // The summary must not run into a mesh or image streamed to stdout.
    bool anyOnStandardOutput() const {
        return mesh.isStandardOutput() || (normalMap && normalMap->isStandardOutput()) ||
               (hillshade && hillshade->isStandardOutput()) || (slope && slope->isStandardOutput());
    }

    OutputFile mesh;
    std::optional<OutputFile> buffer;  // a .gltf's .bin
    std::optional<OutputFile> normalMap;
    std::optional<OutputFile> hillshade;
    std::optional<OutputFile> slope;
    // World files and .aux.xml beside placed PNGs.
    std::vector<std::unique_ptr<OutputFile>> sidecars;
};

// What every step of a run works on.
struct RunState {
    const Options& options;
    HeightSource& source;
    OutputFiles& files;
    host::GridMesh& mesh;
    Progress& progress;
    Summary& summary;

    GridSize grid() const { return source.grid; }
    ProgressCallback showProgress() const {
        return [&progress = progress](double fraction) { progress.update(fraction); };
    }
};

void ReadStep(RunState& run) {
    run.summary.times.read = TimeStage(run.progress, "reading " + run.source.name, [&] {
        ReadHeights(run.source, run.mesh, run.progress);
        ApplyHoles(run.options, run.grid(), run.mesh);
        CutAndFillNoData(run.source, run.mesh, run.progress);
    });
}

void MeshStep(RunState& run, const host::JobLibrary& library) {
    run.summary.times.mesh = TimeStage(run.progress, "meshing " + FormatGridSize(run.grid()), [&] {
        const host::RunOptions runOptions{.threads = run.options.threads,
                                          .batch = run.options.batch};
        run.summary.threads = host::Run(library, run.mesh, runOptions).threads;
        CheckMeshValues(ViewOf(run.mesh, run.grid()), run.source.name);
    });
}

// Images come before simplifying: they need every sample's normal.
void WriteImagesStep(RunState& run) {
    const Options& options = run.options;
    const HeightField field{run.grid(), run.mesh.heights(), run.mesh.quadFlags(), run.mesh.scale()};
    std::optional<ImagePlacement> placement;
    if (run.source.georeference) {
        placement = PlacementOf(*run.source.georeference);
    }
    const ImageArea area{field, WholeGrid(run.grid()), placement ? &*placement : nullptr};
    if (run.files.normalMap) {
        run.summary.times.normalMap = TimeStage(run.progress, "writing " + options.normalMap, [&] {
            WriteNormalMapWithHoles(
                run.grid(), run.mesh.normals(), *run.files.normalMap, run.showProgress(),
                options.normalMapConvention,
                [&field](int32_t x, int32_t z) { return IsHoleSample(field, x, z); },
                AnyHoleSample(field, area.window));
            run.files.keepSidecars(PngSidecars(*run.files.normalMap, area.placement));
        });
    }
    if (run.files.hillshade) {
        run.summary.times.hillshade = TimeStage(run.progress, "writing " + options.hillshade, [&] {
            const ShadeOptions shade{options.sun, options.multidirectional};
            run.files.keepSidecars(
                WriteHillshade(area, shade, *run.files.hillshade, run.showProgress()));
        });
    }
    if (run.files.slope) {
        run.summary.times.slope = TimeStage(run.progress, "writing " + options.slope, [&] {
            run.files.keepSidecars(WriteSlope(area, *run.files.slope, run.showProgress()));
        });
    }
}

// The lowest and highest heights any mesh written from the grid can have:
// those of the corners of on cells (a sample only holes touch is in no
// file, and may hold a void's marker value).
std::pair<float, float> HeightsOfOnCells(const host::GridMesh& mesh) {
    const auto vertices = mesh.vertices();
    const auto entries = mesh.triangles();
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (size_t cell = 0; cell + 6 <= entries.size(); cell += 6) {
        const int32_t* e = entries.data() + cell;
        if ((e[0] | e[1] | e[2] | e[3] | e[4] | e[5]) == 0) {
            continue;
        }
        for (size_t k = 0; k < 6; ++k) {
            low = std::min(low, vertices[size_t(e[k])].y);
            high = std::max(high, vertices[size_t(e[k])].y);
        }
    }
    return low <= high ? std::pair{low, high} : std::pair{0.0f, 0.0f};
}

// The compressed file's position steps, chosen before simplifying from the
// heights that bound those of any mesh made from the grid (and the base's
// bottom).
void ChooseStepsStep(RunState& run, host::Float3 scale) {
    if (!run.options.compress) {
        return;
    }
    auto [low, high] = HeightsOfOnCells(run.mesh);
    if (run.options.base) {
        low -= *run.options.base;
    }
    run.summary.steps = PositionStepsFor(run.grid(), scale, low, high, run.options.maxError);
}

// The simplifier leaves room for the rounding of the stored heights, so
// that the file as written stays within --max-error.
void SimplifyStep(RunState& run, MeshFormat format) {
    if (!Simplifies(run.options)) {
        return;
    }
    std::optional<double> maxError = run.options.maxError;
    if (maxError && run.summary.steps) {
        *maxError -= run.summary.steps->step[1] / 2.0;
    }
    run.summary.times.simplify = TimeStage(run.progress, "simplifying", [&] {
        run.summary.simplified =
            SimplifyMesh(ViewOf(run.mesh, run.grid()), {maxError, run.options.maxTriangles},
                         run.options.threads);
    });
    if (!BakesNormalTexture(run.options, format)) {
        return;
    }
    Summary& summary = run.summary;
    summary.times.bake = TimeStage(run.progress, "baking the normal texture", [&] {
        summary.normalTexture =
            BakeTangentSpaceMap(ViewOf(run.mesh, run.grid()), *summary.simplified,
                                run.options.normalTextureSize.value_or(run.grid()));
        summary.normalTexturePng =
            EncodeRgbPng(summary.normalTexture->size, summary.normalTexture->rgb);
    });
}

// STL or 3MF at the print's scale; records the model's size in millimetres.
int64_t WritePrintModel(MeshFormat format, const MeshView& mesh, PrintScale& print, OutputFile& out,
                        const ProgressCallback& progress) {
    Float3 low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    for (const Float3& v : mesh.vertices) {
        const Float3 p = ToPrintFrame(v, print.millimetresPerUnit);
        low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
        high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    print.sizeMillimetres = {high.x - low.x, high.y - low.y, high.z - low.z};
    return format == MeshFormat::Stl ? WriteStl(mesh, out, print.millimetresPerUnit, progress)
                                     : Write3mf(mesh, out, print.millimetresPerUnit, progress);
}

void WriteMeshStep(RunState& run, MeshFormat format, host::Float3 scale) {
    Summary& summary = run.summary;
    OutputFiles& files = run.files;
    summary.times.write = TimeStage(run.progress, "writing " + run.options.output, [&] {
        MeshView written = MeshToWrite(run.options, format, run.mesh, run.grid(), summary);
        if (run.source.georeference) {
            written.assetExtras = GeoreferenceExtras(*run.source.georeference, scale);
        }
        if (summary.normalTexture) {
            written.tangents = summary.normalTexture->tangents;
            written.normalTexturePng = summary.normalTexturePng;
        }
        if (run.options.compress) {
            summary.compressed = WriteCompressed(summary, written, files.mesh);
            summary.triangles = summary.compressed->triangles;
            // The summary gives the error of the surface as the file stores it.
            if (summary.simplified) {
                summary.simplified->maxError = MeasureStoredError(
                    ViewOf(run.mesh, run.grid()), *summary.simplified, *summary.steps);
            }
        } else if (files.buffer) {
            const std::string uri =
                std::filesystem::path(files.buffer->target()).filename().string();
            summary.triangles =
                WriteGltf(written, files.mesh, *files.buffer, uri, run.showProgress());
        } else if (summary.print) {
            summary.triangles =
                WritePrintModel(format, written, *summary.print, files.mesh, run.showProgress());
        } else {
            summary.triangles = WriteMesh(format, written, files.mesh, run.showProgress());
        }
    });
    summary.meshBytes = files.meshBytes();
}

void SummariseStep(const RunState& run) {
    if (run.options.quiet) {
        return;
    }
    PrintSummary(run.summary, run.options, run.files.anyOnStandardOutput() ? stderr : stdout);
}

void Run(const Options& options) {
    if (options.tileSize) {
        RunTiles(options);
        return;
    }
    const MeshFormat format = OutputFormat(options);
    RequireSeparateFiles(options, format);
    HeightSource source = OpenHeightSource(options);
    OutputFiles files(options, format);
    const host::JobLibrary library(host::DefaultLibraryPath());

    const host::Float3 scale = ScaleFor(options, source);
    // GridMesh reports a failed allocation as a HostError naming the grid.
    host::GridMesh mesh(source.grid.width, source.grid.depth, scale);
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    Summary summary;
    summary.grid = source.grid;
    RunState run{options, source, files, mesh, progress, summary};

    ReadStep(run);
    MeshStep(run, library);
    ChooseStepsStep(run, scale);
    WriteImagesStep(run);
    SimplifyStep(run, format);
    WriteMeshStep(run, format, scale);
    files.commit();
    SummariseStep(run);
}

int ReportError(std::string_view message) {
    std::fflush(stdout);
    if (isatty(STDERR_FILENO)) {
        std::fputs("\r\x1b[K", stderr);  // clear a progress line
    }
    std::fprintf(stderr, "gridmesh: error: %s\n", OneLine(message).c_str());
    return kExitFailure;
}

// The help and the summary sit in stdout's buffer until here, so this is
// where a failure to write them (a full disk, a closed stdout) shows.
int FlushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) {
        return kExitOk;
    }
    const int error = errno != 0 ? errno : EIO;
    // The reader has gone (SIGPIPE inherited as ignored): end quietly, as
    // other command-line tools do.
    if (error == EPIPE) {
        return kExitFailure;
    }
    return ReportError("cannot write to standard output: " + SystemErrorText(error));
}

int RunCommand(int argc, const char* const* argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "tileset") {
        return RunTilesetCommand(argc, argv);
    }
    if (argc >= 2 && std::string_view(argv[1]) == "info") {
        return RunInfoCommand(argc, argv);
    }
    try {
        const ParseOutcome parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
        if (!parsed.options) {
            return parsed.exitCode;
        }
        SetGdalVerbose(parsed.options->verbose);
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

}  // namespace

int RunGridmesh(int argc, const char* const* argv) {
    // The help and the summary stay in this buffer until FlushStandardOutput,
    // so a failed write is seen there once, with its own errno.
    static char standardOutputBuffer[1 << 16];
    std::setvbuf(stdout, standardOutputBuffer, _IOFBF, sizeof standardOutputBuffer);
    const int status = RunCommand(argc, argv);
    return status == kExitOk ? FlushStandardOutput() : status;
}

}  // namespace gridmesh::tool
