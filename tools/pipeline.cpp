#include "tools/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <utility>

#include "tools/apron_crop.h"
#include "tools/heights_simplify.h"
#include "tools/inputs/georeference.h"
#include "tools/inputs/hole_mask.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/outputs/hillshade.h"
#include "tools/outputs/normal_map.h"
#include "tools/outputs/stl_writer.h"
#include "tools/outputs/threemf_writer.h"
#include "tools/stages/mesh_check.h"
#include "tools/stages/simplify.h"
#include "tools/stages/solid_base.h"
#include "tools/stages/tiled_refinement.h"
#include "tools/stages/unused_vertices.h"
#include "tools/stages/vertical_error.h"

namespace gridmesh::tool {
namespace {

using Clock = std::chrono::steady_clock;

// What every step of one window's run works on.
struct WindowRun {
    const Options& options;
    const RunInput& input;
    const MeshedWindow& window;
    host::GridMesh& mesh;
    RunFiles& files;
    Progress& progress;
    WindowRecord& record;

    GridSize meshedGrid() const { return {window.meshed.width, window.meshed.depth}; }
    // The mesh as the job left it, over the meshed window.
    MeshView jobOutput() const {
        return {meshedGrid(), mesh.vertices(), mesh.uvs(), mesh.normals(), mesh.triangles()};
    }
    // The long steps report to the progress line only when it shows stages.
    ProgressCallback showProgress() const {
        if (!input.showsStages) {
            return {};
        }
        return [&progress = progress](double fraction) { progress.update(fraction); };
    }
    // Runs one step under its progress label (when the run shows stages);
    // returns its wall-clock seconds.
    template <typename Step>
    double time(const std::string& label, Step&& step) {
        const auto start = Clock::now();
        if (input.showsStages) {
            progress.begin(label);
        }
        step();
        if (input.showsStages) {
            progress.end();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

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
void CutAndFillNoData(WindowRun& run) {
    const int64_t missing =
        CutNoDataHoles(run.meshedGrid(), run.mesh.heights(), run.mesh.quadFlags());
    if (missing == 0) {
        return;
    }
    if (run.input.showsStages) {
        char label[96];
        std::snprintf(label, sizeof label, "filling %lld nodata heights",
                      static_cast<long long>(missing));
        run.progress.begin(label);
    }
    run.input.reading.fillNoData(run.window.meshed, run.mesh.heights(), run.showProgress());
}

void ReadStep(WindowRun& run) {
    run.record.times.read = run.time("reading " + run.input.name, [&] {
        run.input.reading.read(run.window.meshed, run.mesh.heights(), run.showProgress());
        ApplyHoles(run.options, run.meshedGrid(), run.mesh);
        CutAndFillNoData(run);
    });
}

void MeshStep(WindowRun& run, const host::JobLibrary& library) {
    run.record.times.mesh = run.time("meshing " + FormatGridSize(run.meshedGrid()), [&] {
        const host::RunOptions runOptions{.threads = run.options.threads,
                                          .batch = run.options.batch};
        run.record.threads = host::Run(library, run.mesh, runOptions).threads;
        CheckMeshValues(run.jobOutput(), run.window.name);
    });
}

// The job places a level's samples a stride apart; the raster's last
// column or row, nearer than that, is moved to where it lies.
void PlaceLastLevelSamples(WindowRun& run) {
    const LevelGrid& grid = run.window.level->grid;
    const std::span<host::Float3> vertices = run.mesh.rewritableOutputs().vertices;
    const int64_t width = grid.x.count(), depth = grid.z.count();
    const host::Float3 scale = run.input.scale;
    const auto x = float(double(scale.x) * double(grid.x.last - grid.x.first));
    const auto z = float(double(scale.z) * double(grid.z.last - grid.z.first));
    for (int64_t k = 0; k < depth; ++k) {
        vertices[size_t(k * width + width - 1)].x = x;
    }
    for (int64_t k = 0; k < width; ++k) {
        vertices[size_t((depth - 1) * width + k)].z = z;
    }
}

// The job's outputs, handed over for rewriting: a tile's apron is cut
// away in place; a single run keeps the whole grid.
struct Surface {
    MeshView view;
    host::GridMesh::RewritableOutputs arrays;  // what `view` shows, writable
};

Surface CropStep(WindowRun& run) {
    host::GridMesh::RewritableOutputs arrays = run.mesh.rewritableOutputs();
    if (!run.window.tile && !run.window.level) {
        return {run.jobOutput(), arrays};
    }
    const MeshView view = CropApron(run.window.meshed, run.window.kept, arrays.vertices, arrays.uvs,
                                    arrays.normals, arrays.triangles);
    arrays.vertices = arrays.vertices.first(view.vertices.size());
    arrays.uvs = arrays.uvs.first(view.uvs.size());
    arrays.normals = arrays.normals.first(view.normals.size());
    arrays.triangles = arrays.triangles.first(view.triangles.size());
    return {view, arrays};
}

// The lowest and highest heights any mesh written from the grid can have:
// those of the corners of on cells (a sample only holes touch is in no
// file, and may hold a void's marker value).
std::pair<float, float> HeightsOfOnCells(const MeshView& mesh) {
    float low = std::numeric_limits<float>::infinity(), high = -low;
    ForEachOnCell(mesh.triangles, [&](const int32_t* entries) {
        for (size_t k = 0; k < 6; ++k) {
            low = std::min(low, mesh.vertices[size_t(entries[k])].y);
            high = std::max(high, mesh.vertices[size_t(entries[k])].y);
        }
    });
    return low <= high ? std::pair{low, high} : std::pair{0.0f, 0.0f};
}

// Whether the run's positions are stored in steps chosen before meshing: a
// compressed file's, but not a level tile's (chosen from its own mesh).
bool ChoosesSteps(const WindowRun& run) { return run.options.compress && !run.window.level; }

// The compressed file's position steps, chosen before simplifying from the
// heights that bound those of any mesh made from the grid (and the base's
// bottom).
void ChooseStepsStep(WindowRun& run, GridSize grid, std::pair<float, float> heights) {
    if (!ChoosesSteps(run)) {
        return;
    }
    auto [low, high] = heights;
    if (run.options.base) {
        low -= *run.options.base;
    }
    run.record.steps = PositionStepsFor(grid, run.input.scale, low, high, run.options.maxError);
}

// Images come before simplifying: they need every sample's normal. They
// are read from the kept grid, the heights around it (the apron) included.
void WriteImagesStep(WindowRun& run, const MeshView& surface) {
    const Options& options = run.options;
    const PixelWindow& kept = run.window.kept;
    const HeightField field{run.meshedGrid(), run.mesh.heights(), run.mesh.quadFlags(),
                            run.mesh.scale()};
    std::optional<ImagePlacement> placement;
    if (run.input.georeference) {
        placement = PlacementOf(*run.input.georeference, kept.x, kept.z);
    }
    const PixelWindow inMeshed{kept.x - run.window.meshed.x, kept.z - run.window.meshed.z,
                               kept.width, kept.depth};
    const ImageArea area{field, inMeshed, placement ? &*placement : nullptr};
    RunFiles& files = run.files;
    if (files.normalMap) {
        run.record.times.normalMap = run.time("writing " + files.normalMap->target(), [&] {
            WriteNormalMapWithHoles(
                surface.grid, surface.normals, *files.normalMap, run.showProgress(),
                options.normalMapConvention,
                [&](int32_t x, int32_t z) {
                    return IsHoleSample(field, inMeshed.x + x, inMeshed.z + z);
                },
                AnyHoleSample(field, inMeshed));
            files.keepSidecars(PngSidecars(*files.normalMap, area.placement));
        });
    }
    if (files.hillshade) {
        run.record.times.hillshade = run.time("writing " + files.hillshade->target(), [&] {
            const ShadeOptions shade{options.sun, options.multidirectional};
            files.keepSidecars(WriteHillshade(area, shade, *files.hillshade, run.showProgress()));
        });
    }
    if (files.slope) {
        run.record.times.slope = run.time("writing " + files.slope->target(), [&] {
            files.keepSidecars(WriteSlope(area, *files.slope, run.showProgress()));
        });
    }
}

bool Simplifies(const Options& options) { return options.maxError || options.maxTriangles; }

// A glTF simplified to --max-error gets the full grid's normals as a
// tangent-space normal texture; the compressed GLB has no room for it yet
// and a solid's walls have no normals of the grid to bake.
bool BakesNormalTexture(const Options& options, MeshFormat format) {
    return options.maxError && (format == MeshFormat::Glb || format == MeshFormat::Gltf) &&
           !options.compress && !options.base;
}

// The simplifier leaves room for the rounding of the stored heights, so
// that the file as written stays within --max-error.
std::optional<double> RefinedError(const WindowRun& run) {
    std::optional<double> maxError = run.options.maxError;
    if (maxError && run.record.steps) {
        *maxError -= run.record.steps->step[1] / 2.0;
    }
    return maxError;
}

void SimplifyStep(WindowRun& run, const MeshView& surface) {
    if (!Simplifies(run.options)) {
        return;
    }
    WindowRecord& record = run.record;
    const std::optional<double> maxError = RefinedError(run);
    record.times.simplify = run.time("simplifying", [&] {
        record.simplified =
            SimplifyMesh(surface, {maxError, run.options.maxTriangles}, run.options.threads);
    });
    if (!BakesNormalTexture(run.options, run.input.format) || run.window.tile) {
        return;  // a tile's mesh has the normals of its vertices alone
    }
    record.times.bake = run.time("baking the normal texture", [&] {
        record.normalTexture = BakeTangentSpaceMap(
            surface, *record.simplified, run.options.normalTextureSize.value_or(surface.grid));
        record.normalTexturePng =
            EncodeRgbPng(record.normalTexture->size, record.normalTexture->rgb);
    });
}

// --max-error simplifies a single run's grid from its heights alone, the
// job run band by band for the kept samples, unless a step needs every
// sample's normal (a normal map, the normal texture's bake) or the grid is
// one the simplifier refines whole (holes, a triangle budget, one tile).
bool SimplifiesFromHeights(const WindowRun& run) {
    const Options& options = run.options;
    return options.maxError && !options.maxTriangles && !run.window.tile && !run.window.level &&
           !run.files.normalMap && !BakesNormalTexture(options, run.input.format) &&
           RefinesFromHeights(run.mesh);
}

// What MeshStep to SimplifyStep do, holding the heights, one band of the
// job's outputs and the mesh being built rather than the whole grid's.
Surface SimplifyFromHeightsSteps(WindowRun& run, const host::JobLibrary& library) {
    WindowRecord& record = run.record;
    const GridSize grid = run.meshedGrid();
    PlacedHeights placed(run.mesh);
    ChooseStepsStep(run, grid, HeightRange(placed.heights()));
    MeshView heightsOnly;
    heightsOnly.grid = grid;
    WriteImagesStep(run, heightsOnly);
    // Every cell is on: the bands set their own flags again.
    run.mesh.discardCellFlags();
    RefinedTriangles triangles;
    record.times.simplify = run.time("simplifying", [&] {
        triangles = RefineInTiles(grid, placed.heights(), *RefinedError(run), kRefinementTileCells,
                                  run.options.threads);
    });
    if (!record.steps) {
        placed.release();
    }
    record.times.mesh = run.time("meshing " + FormatGridSize(grid), [&] {
        const host::RunOptions runOptions{.threads = run.options.threads,
                                          .batch = run.options.batch};
        record.simplified = MeshOfKeptSamples(run.mesh, library, runOptions, std::move(triangles),
                                              run.window.name, record.threads);
    });
    triangles = {};
    record.times.simplify +=
        run.time("simplifying", [&] { NumberVerticesByFirstUse(*record.simplified); });
    if (record.steps) {
        // The summary gives the error of the surface as the file stores it.
        record.simplified->maxError =
            MeasureStoredError(grid, placed.heights(), *record.simplified, *record.steps);
    }
    return {heightsOnly, {}};
}

bool AnyCellOn(const MeshView& view) {
    return std::ranges::any_of(view.triangles, [](int32_t entry) { return entry != 0; });
}

// A level tile's mesh: the kept grid, simplified to its level's budget
// (none on the finest level without --max-error); then its error is
// measured and skirts hung from its open edges, in the local frame, so
// that they hang down wherever the tile is placed.
void LevelMeshStep(WindowRun& run, const MeshView& surface) {
    WindowRecord& record = run.record;
    if (!AnyCellOn(surface)) {
        record.allHoles = true;
        return;
    }
    const LevelTile& tile = *run.window.level;
    const host::Float3 scale = run.input.scale;
    const std::optional<double> budget = LevelBudget(
        tile.stride, run.options.maxError, std::max(std::fabs(scale.x), std::fabs(scale.z)));
    record.times.simplify = run.time("simplifying", [&] {
        record.simplified =
            budget ? SimplifyMesh(surface, {*budget, std::nullopt}, run.options.threads)
                   : IndexedCopy(surface);
    });
    // Unsimplified, the finest level holds every sample as it is: no error.
    const bool exact = !budget;
    LevelMeasures& measures = *run.input.levels;
    record.levelError = exact ? 0.0 : measures.measureError(tile, *record.simplified);
    // An unsimplified tile is IndexedCopy's: its open edges lie in its
    // outline's cells when every cell is on.
    AddLevelSkirts(*record.simplified, measures.planSkirts(tile),
                   exact && surface.triangleList.empty());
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

// Drops the vertices no triangle uses, in the host's arrays: the run is over
// and nothing reads them but the mesh writer, so they are reordered in place
// rather than copied.
MeshView UsedVerticesOf(const Surface& surface) {
    const auto& a = surface.arrays;
    const size_t kept =
        size_t(DropUnusedVertices(surface.view.grid, a.vertices, a.uvs, a.normals, a.triangles));
    return {surface.view.grid, a.vertices.first(kept), a.uvs.first(kept), a.normals.first(kept),
            a.triangles};
}

// The mesh the file gets: the simplified mesh, the solid made from it or
// from the grid, or the grid itself with its unused vertices dropped. A
// print format's scale is set here first, as its --base is in millimetres.
MeshView MeshToWrite(WindowRun& run, const Surface& surface) {
    const Options& options = run.options;
    WindowRecord& record = run.record;
    const MeshView shape = record.simplified ? record.simplified->view() : surface.view;
    if (IsPrintFormat(run.input.format)) {
        record.print =
            PrintScale{MillimetresPerUnit(options, shape), options.zFactor.value_or(1.0f)};
    }
    if (options.base) {
        const float depth =
            record.print ? *options.base / record.print->millimetresPerUnit : *options.base;
        record.solid = AddSolidBase(shape, depth);
        return record.solid->view();
    }
    if (record.simplified) {
        return record.simplified->view();
    }
    return UsedVerticesOf(surface);
}

// Where the glTF goes: a georeferenced raster's record in the asset's
// extras, and for a tile its stamp and its offset in the raster.
GltfPlacement GltfPlacementOf(const WindowRun& run) {
    GltfPlacement placement;
    const host::Float3 scale = run.input.scale;
    if (run.input.georeference) {
        placement.assetExtras = GeoreferenceExtras(*run.input.georeference, scale);
    }
    if (const TileStamp* stamp = run.window.tile) {
        placement.assetExtras = StampedExtras(placement.assetExtras, *stamp);
        if (run.record.simplified) {
            placement.assetExtras =
                MeasuredExtras(placement.assetExtras, run.record.simplified->maxError);
        }
        const PixelWindow& meshed = run.window.meshed;
        placement.translation =
            std::array<double, 3>{double(scale.x) * meshed.x, 0.0, double(scale.z) * meshed.z};
    }
    return placement;
}

// A level tile's extras: `base` (a JSON object as text, or empty) with the
// tile's level, place, measured error and bounds, which the tileset is made
// from (a compressed file's accessor bounds are of its rounded positions,
// not the run's), and the run's stamp.
std::string LevelExtras(const std::string& base, const LevelTile& tile,
                        const LevelTileRecord& record) {
    nlohmann::json extras = base.empty() ? nlohmann::json::object() : nlohmann::json::parse(base);
    extras["level"] = {{"level", tile.level}, {"column", tile.column},
                       {"row", tile.row},     {"geometric_error", record.error},
                       {"min", record.min},   {"max", record.max}};
    if (tile.stamp) {
        extras["tile"] = *tile.stamp;
    }
    return extras.dump();
}

// The bounds of the mesh's positions plus the node's translation.
void BoundLevelTile(const IndexedMesh& mesh, const std::array<double, 3>& translation,
                    LevelTileRecord& record) {
    record.min = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    record.max = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Float3& v : mesh.vertices) {
        const double p[3] = {v.x + translation[0], v.y + translation[1], v.z + translation[2]};
        for (size_t k = 0; k < 3; ++k) {
            record.min[k] = std::min(record.min[k], p[k]);
            record.max[k] = std::max(record.max[k], p[k]);
        }
    }
}

// Widens a region by `metres` every way (the ellipsoid's radii are above
// 6.3 million metres).
void WidenRegion(GlobeRegion& region, double metres) {
    const double latitude = metres / 6.3e6;
    const double widest = std::max(std::fabs(region.south), std::fabs(region.north)) + latitude;
    const double longitude = latitude / std::max(std::cos(widest), 1e-6);
    region = {region.west - longitude,   std::max(region.south - latitude, -std::numbers::pi / 2),
              region.east + longitude,   std::min(region.north + latitude, std::numbers::pi / 2),
              region.minHeight - metres, region.maxHeight + metres};
}

// A compressed level tile stores its positions in steps: the grid's, as a
// single run's, in the local frame; even ones around the tile on the globe.
// Its error grows by the farthest rounding moves a vertex.
void ChooseLevelSteps(WindowRun& run) {
    WindowRecord& record = run.record;
    IndexedMesh& mesh = *record.simplified;
    OrderForDrawing(mesh);  // the skirts' vertices come last
    if (run.input.globe) {
        record.steps = PositionStepsAround(mesh.vertices);
    } else {
        Float3 low{INFINITY, INFINITY, INFINITY};
        float high = -INFINITY;
        for (const Float3& v : mesh.vertices) {
            low = {std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z)};
            high = std::max(high, v.y);
        }
        const GridSize kept{run.window.kept.width, run.window.kept.depth};
        record.steps = PositionStepsFor(kept, run.mesh.scale(), low.y, high, std::nullopt);
        // The tile starts a sample in from the apron's first one: its first
        // sample is the steps' origin, so that 16 bits span it.
        record.steps->origin[0] = low.x;
        record.steps->origin[2] = low.z;
    }
    const std::array<float, 3>& step = record.steps->step;
    const double rounding = 0.5 * std::hypot(double(step[0]), double(step[1]), double(step[2]));
    *record.levelError += rounding;
    if (record.level->region) {
        WidenRegion(*record.level->region, rounding);
    }
}

// Where a level tile goes and what its extras say: placed at its first
// sample with the raster's georeference in the local frame, or moved to the
// globe as PlaceTileOnGlobe moves a tile, skirts and all.
GltfPlacement PlaceLevelTile(WindowRun& run) {
    WindowRecord& record = run.record;
    IndexedMesh& mesh = *record.simplified;
    const LevelGrid& grid = run.window.level->grid;
    const host::Float3 scale = run.input.scale;
    std::array<double, 3> translation{double(scale.x) * double(grid.x.first), 0.0,
                                      double(scale.z) * double(grid.z.first)};
    std::string extras;
    LevelTileRecord& written = record.level.emplace();
    std::optional<GlobeTile> placed;
    if (run.input.globe) {
        placed = run.input.globe->PlaceTile(mesh.vertices, mesh.normals,
                                            {grid.x.first, grid.z.first, scale});
        translation = GltfFromGeocentric(placed->centre);
        written.region = placed->region;
    } else if (run.input.georeference) {
        extras = GeoreferenceExtras(*run.input.georeference, scale);
    }
    if (run.options.compress) {
        ChooseLevelSteps(run);
    }
    written.error = *record.levelError;
    BoundLevelTile(mesh, translation, written);
    if (record.steps) {
        // Stored positions are rounded to the steps, up to half of one away.
        for (size_t k = 0; k < 3; ++k) {
            written.min[k] -= record.steps->step[k];
            written.max[k] += record.steps->step[k];
        }
    }
    if (placed) {
        placed->region = *written.region;  // widened by the rounding when compressed
        extras = GlobeExtras(*placed);
    }
    return {LevelExtras(extras, *run.window.level, written), translation};
}

// Writes the compressed GLB: a simplified or solid mesh is already in
// drawing order; the full grid is put in that order without copying its
// vertex arrays.
CompressedGlbSizes WriteCompressed(const WindowRecord& r, const MeshView& written,
                                   const GltfPlacement& placement, OutputFile& out,
                                   unsigned threads) {
    const std::string& assetExtras = placement.assetExtras;
    if (r.solid) {
        return WriteCompressedGlb(*r.solid, *r.steps, out, assetExtras, {}, threads);
    }
    if (r.simplified) {
        return WriteCompressedGlb(*r.simplified, *r.steps, out, assetExtras,
                                  placement.translation.value_or(std::array<double, 3>{}), threads);
    }
    return WriteCompressedGlb(written, DrawingOrderOf(written), *r.steps, out, assetExtras,
                              threads);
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

// Moves a tile's vertices and normals, the host's arrays that `written`
// shows, to the globe: geocentric, relative to the tile's centre, which
// becomes the node's translation; its region goes in the asset's extras.
void PlaceTileOnGlobe(const WindowRun& run, const Surface& surface, const MeshView& written,
                      GltfPlacement& placement) {
    std::span<Float3> vertices = surface.arrays.vertices, normals = surface.arrays.normals;
    if (std::optional<IndexedMesh>& simplified = run.record.simplified) {
        vertices = simplified->vertices;
        normals = simplified->normals;
    }
    if (written.vertices.data() != vertices.data() || written.normals.data() != normals.data()) {
        throw ToolError("internal: a tile on the globe must be written from its own arrays");
    }
    const size_t count = written.vertices.size();
    const PixelWindow& meshed = run.window.meshed;
    const GlobeTile placed = run.input.globe->PlaceTile(vertices.first(count), normals.first(count),
                                                        {meshed.x, meshed.z, run.input.scale});
    placement.translation = GltfFromGeocentric(placed.centre);
    placement.assetExtras = StampedExtras(GlobeExtras(placed), *run.window.tile);
    if (run.record.simplified) {
        placement.assetExtras =
            MeasuredExtras(placement.assetExtras, run.record.simplified->maxError);
    }
}

void WriteMeshFile(WindowRun& run, const MeshView& surface, const MeshView& written,
                   const GltfPlacement& placement) {
    WindowRecord& record = run.record;
    RunFiles& files = run.files;
    if (run.options.compress) {
        record.compressed =
            WriteCompressed(record, written, placement, files.mesh, run.options.threads);
        record.triangles = record.compressed->triangles;
        // The summary gives the error of the surface as the file stores it
        // (measured already when there is no grid's surface to measure on;
        // a level tile's is measured against the raster).
        if (record.simplified && !surface.vertices.empty() && !run.window.level) {
            record.simplified->maxError =
                MeasureStoredError(surface, *record.simplified, *record.steps);
        }
    } else if (files.buffer) {
        const std::string uri = std::filesystem::path(files.buffer->target()).filename().string();
        record.triangles =
            WriteGltf(written, files.mesh, *files.buffer, uri, run.showProgress(), placement);
    } else if (record.print) {
        record.triangles = WritePrintModel(run.input.format, written, *record.print, files.mesh,
                                           run.showProgress());
    } else {
        record.triangles =
            WriteMesh(run.input.format, written, files.mesh, run.showProgress(), placement);
    }
}

// A tile whose every cell is a hole gets no file; a single run writes what
// there is (and its writer says why an empty mesh cannot be written).
void WriteMeshStep(WindowRun& run, const Surface& surface) {
    run.record.times.write = run.time("writing " + run.files.mesh.target(), [&] {
        MeshView written = MeshToWrite(run, surface);
        if (run.window.tile && written.vertices.empty()) {
            run.record.allHoles = true;
            return;
        }
        if (run.record.normalTexture) {
            written.tangents = run.record.normalTexture->tangents;
            written.normalTexturePng = run.record.normalTexturePng;
        }
        GltfPlacement placement = GltfPlacementOf(run);
        if (run.window.level) {
            placement = PlaceLevelTile(run);
            written = run.record.simplified->view();  // reordered when compressed
        } else if (run.window.tile && run.input.globe) {
            PlaceTileOnGlobe(run, surface, written, placement);
        }
        WriteMeshFile(run, surface.view, written, placement);
    });
    run.record.meshBytes = run.files.meshBytes();
}

// The job over the whole window, its outputs handed to the stages.
Surface MeshStepsOverGrid(WindowRun& run, const host::JobLibrary& library) {
    MeshStep(run, library);
    if (run.window.level) {
        PlaceLastLevelSamples(run);
    }
    const Surface surface = CropStep(run);
    if (ChoosesSteps(run)) {  // the heights are a pass over the grid
        ChooseStepsStep(run, surface.view.grid, HeightsOfOnCells(surface.view));
    }
    WriteImagesStep(run, surface.view);
    if (run.window.level) {
        LevelMeshStep(run, surface.view);
    } else {
        SimplifyStep(run, surface.view);
    }
    return surface;
}

}  // namespace

WindowRecord MeshWindow(const Options& options, const RunInput& input, const MeshedWindow& window,
                        host::GridMesh& mesh, RunFiles& files, const host::JobLibrary& library,
                        Progress& progress) {
    WindowRecord record;
    record.grid = {window.kept.width, window.kept.depth};
    WindowRun run{options, input, window, mesh, files, progress, record};
    ReadStep(run);
    const Surface surface = SimplifiesFromHeights(run) ? SimplifyFromHeightsSteps(run, library)
                                                       : MeshStepsOverGrid(run, library);
    if (!record.allHoles) {
        WriteMeshStep(run, surface);
    }
    if (!record.allHoles) {
        files.commit();
    }
    return record;
}

WindowRecord MeshLevelWindow(const Options& options, const RunInput& input,
                             const MeshedWindow& window, host::GridMesh& mesh, RunFiles& files,
                             const host::JobLibrary& library, Progress& progress) {
    WindowRecord record;
    record.grid = {window.kept.width, window.kept.depth};
    WindowRun run{options, input, window, mesh, files, progress, record};
    ReadStep(run);
    MeshStepsOverGrid(run, library);
    return record;
}

// A level tile's file is written from its own mesh (`simplified`), never
// from the surface's arrays: none is handed over.
void WriteLevelWindow(const Options& options, const RunInput& input, const MeshedWindow& window,
                      host::GridMesh& mesh, RunFiles& files, Progress& progress,
                      WindowRecord& record) {
    WindowRun run{options, input, window, mesh, files, progress, record};
    WriteMeshStep(run, Surface{});
    files.commit();
}

}  // namespace gridmesh::tool
