#include "tools/level_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/apron_crop.h"
#include "tools/gridmesh.h"
#include "tools/height_source.h"
#include "tools/inputs/georeference.h"
#include "tools/inputs/hole_mask.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/level_layout.h"
#include "tools/outputs/gltf_writer.h"
#include "tools/outputs/level_tileset.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/tileset_writer.h"
#include "tools/progress.h"
#include "tools/stages/level_error.h"
#include "tools/stages/level_skirts.h"
#include "tools/stages/mesh_check.h"
#include "tools/stages/simplify.h"
#include "tools/tiled_run.h"
#include "tools/window_reader.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;

struct LevelTotals {
    int64_t written = 0, empty = 0, resumed = 0, triangles = 0;
    uint64_t bytes = 0;
    double largestError = 0.0;
};

// What every tile of the run shares about its input.
struct LevelInput {
    std::string name;
    const Georeference* georeference = nullptr;
    host::Float3 scale;
    nlohmann::json stamp;  // the run's, in every tile (asset.extras.tile)
};

struct LevelJob {
    const Options& options;
    const LevelInput& input;
    const host::JobLibrary& library;
    WindowReader& reader;
    LevelRecords& records;
    LevelTotals& totals;
    std::vector<float> row;  // one raster row of a tile, reused
};

void ReadRow(LevelJob& job, int64_t z, int64_t first, int64_t last) {
    job.row.resize(size_t(last - first + 1));
    job.reader.read({int32_t(first), int32_t(z), int32_t(last - first + 1), 1}, job.row);
}

// The level's samples of the grid into the job's heights: each of its
// rows read once, every stride-th sample taken.
void ReadLevelHeights(LevelJob& job, const LevelGrid& grid, std::span<float> heights) {
    const int64_t width = grid.x.count();
    for (int64_t zi = 0; zi < grid.z.count(); ++zi) {
        ReadRow(job, grid.z.at(zi), grid.x.first, grid.x.last);
        for (int64_t xi = 0; xi < width; ++xi) {
            heights[size_t(zi * width + xi)] = job.row[size_t(grid.x.at(xi) - grid.x.first)];
        }
    }
}

// Cells with a nodata corner are cut. On the finest level the rest get
// the fill a tiled run gives them; coarser levels, whose samples are far
// apart, give them the tile's lowest height, which only the normals of
// the samples next to the holes see.
void CutLevelHoles(LevelJob& job, const LevelGrid& grid, int32_t stride, host::GridMesh& mesh) {
    const GridSize size = grid.grid();
    if (job.options.holesBelow) {
        ApplyHolesBelow(*job.options.holesBelow, size, mesh.heights(), mesh.quadFlags());
    }
    if (CutNoDataHoles(size, mesh.heights(), mesh.quadFlags()) == 0) {
        return;
    }
    if (stride == 1) {
        job.reader.fillNoData(
            {int32_t(grid.x.first), int32_t(grid.z.first), size.width, size.depth}, mesh.heights());
        return;
    }
    float lowest = INFINITY;
    for (const float h : mesh.heights()) {
        lowest = std::isnan(h) ? lowest : std::min(lowest, h);
    }
    for (float& h : mesh.heights()) {
        h = std::isnan(h) ? (std::isinf(lowest) ? 0.0f : lowest) : h;
    }
}

template <typename T>
std::span<T> Writable(std::span<const T> values) {
    return {const_cast<T*>(values.data()), values.size()};
}

// The job places samples a stride apart; the raster's last column or row,
// nearer than that, is moved to where it lies.
void PlaceLastSamples(const LevelGrid& grid, host::Float3 scale, host::GridMesh& mesh) {
    const auto vertices = Writable(mesh.vertices());
    const int64_t width = grid.x.count(), depth = grid.z.count();
    const auto x = float(double(scale.x) * double(grid.x.last - grid.x.first));
    const auto z = float(double(scale.z) * double(grid.z.last - grid.z.first));
    for (int64_t k = 0; k < depth; ++k) {
        vertices[size_t(k * width + width - 1)].x = x;
    }
    for (int64_t k = 0; k < width; ++k) {
        vertices[size_t((depth - 1) * width + k)].z = z;
    }
}

bool AnyCellOn(const MeshView& view) {
    return std::ranges::any_of(view.triangles, [](int32_t entry) { return entry != 0; });
}

// The tile's mesh: the kept grid, simplified to --max-error times the
// level's stride when given (the error budget doubles per level, as the
// spacing of its samples does).
IndexedMesh LevelMesh(const LevelJob& job, const MeshView& kept, int64_t stride) {
    if (job.options.maxError) {
        return SimplifyMesh(kept, {*job.options.maxError * double(stride), std::nullopt});
    }
    return IndexedCopy(kept);
}

// The largest vertical distance between the mesh and every raster sample
// of the tile's area, read a row at a time.
double MeasureLevelError(LevelJob& job, const IndexedMesh& mesh, const LevelGrid& grid,
                         const PixelWindow& area) {
    const host::Float3 scale = job.input.scale;
    std::vector<Point> corners(mesh.vertices.size());
    std::vector<double> heights(mesh.vertices.size());
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        corners[v] = {grid.x.first + std::llround(double(mesh.vertices[v].x) / double(scale.x)),
                      grid.z.first + std::llround(double(mesh.vertices[v].z) / double(scale.z))};
        heights[v] = double(mesh.vertices[v].y);
    }
    LevelErrorScan scan(corners, heights, mesh.indices);
    std::vector<double> scaled(size_t(area.width));
    const std::optional<float> holesBelow = job.options.holesBelow;
    for (int64_t z = area.z; z < int64_t{area.z} + area.depth; ++z) {
        ReadRow(job, z, area.x, int64_t{area.x} + area.width - 1);
        for (size_t x = 0; x < scaled.size(); ++x) {
            const float h = job.row[x];
            const bool hole = std::isnan(h) || (holesBelow && h < *holesBelow);
            scaled[x] = hole ? NAN : double(h) * double(scale.y);
        }
        scan.addRow(z, area.x, scaled);
    }
    return scan.error();
}

std::string LevelExtras(const LevelJob& job, int32_t level, int64_t column, int64_t row,
                        double error) {
    const std::string georeference =
        job.input.georeference ? GeoreferenceExtras(*job.input.georeference, job.input.scale)
                               : std::string();
    nlohmann::json extras =
        georeference.empty() ? nlohmann::json::object() : nlohmann::json::parse(georeference);
    extras["level"] = {
        {"level", level}, {"column", column}, {"row", row}, {"geometric_error", error}};
    extras["tile"] = job.input.stamp;
    return extras.dump();
}

LevelTileRecord Bounds(const IndexedMesh& mesh, const std::array<double, 3>& translation) {
    LevelTileRecord record;
    record.min = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    record.max = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const Float3& v : mesh.vertices) {
        const double p[3] = {v.x + translation[0], v.y + translation[1], v.z + translation[2]};
        for (size_t k = 0; k < 3; ++k) {
            record.min[k] = std::min(record.min[k], p[k]);
            record.max[k] = std::max(record.max[k], p[k]);
        }
    }
    return record;
}

// The samples of the coarser level along one side of a tile, read from the
// raster: the tile's stretch of the line, reaching to the coarser samples
// either side of it.
CoarserSide ReadCoarserSide(LevelJob& job, const LevelLayout& layout, int32_t level, bool alongZ,
                            int64_t line, int64_t first, int64_t last) {
    const int64_t step = layout.stride(level - 1);
    const GridSize raster = layout.raster();
    const SampledAxis axis{first / step * step, step,
                           std::min((last + step - 1) / step * step,
                                    int64_t{alongZ ? raster.depth : raster.width} - 1)};
    const int64_t count = axis.last - axis.first + 1;
    job.row.resize(size_t(count));
    job.reader.read(alongZ ? PixelWindow{int32_t(line), int32_t(axis.first), 1, int32_t(count)}
                           : PixelWindow{int32_t(axis.first), int32_t(line), int32_t(count), 1},
                    job.row);
    const double limit = job.options.maxError ? *job.options.maxError * double(step) : 0.0;
    CoarserSide side{alongZ, line, {}, {}, limit};
    const std::optional<float> holesBelow = job.options.holesBelow;
    for (int64_t i = 0; i < axis.count(); ++i) {
        const float h = job.row[size_t(axis.at(i) - axis.first)];
        const bool hole = std::isnan(h) || (holesBelow && h < *holesBelow);
        side.at.push_back(axis.at(i));
        side.heights.push_back(hole ? NAN : double(h) * double(job.input.scale.y));
    }
    return side;
}

// The sides of tile (level, column, row) a coarser neighbour can meet: those
// on its parent's outline, inside the raster. An eighth of the level's
// sample spacing more than each needs covers rounding and flat ground.
SkirtPlan PlanSkirts(LevelJob& job, const LevelLayout& layout, const LevelGrid& grid, int32_t level,
                     int64_t column, int64_t row) {
    const host::Float3 scale = job.input.scale;
    const int64_t stride = layout.stride(level);
    SkirtPlan plan{grid.x.first,
                   grid.z.first,
                   double(scale.x),
                   double(scale.z),
                   double(stride) * std::max(std::fabs(scale.x), std::fabs(scale.z)) / 8.0,
                   {}};
    if (level == 0) {
        return plan;
    }
    const PixelWindow area = layout.area(level, column, row);
    const int64_t x0 = area.x, x1 = x0 + area.width - 1, z0 = area.z, z1 = z0 + area.depth - 1;
    const GridSize raster = layout.raster();
    const int64_t x = column % 2 == 0 ? x0 : x1, z = row % 2 == 0 ? z0 : z1;
    if (x > 0 && x < raster.width - 1) {
        plan.sides.push_back(ReadCoarserSide(job, layout, level, true, x, z0, z1));
    }
    if (z > 0 && z < raster.depth - 1) {
        plan.sides.push_back(ReadCoarserSide(job, layout, level, false, z, x0, x1));
    }
    return plan;
}

struct TilePosition {
    int32_t level;
    int64_t column, row;
};

void WriteLevelTile(LevelJob& job, const IndexedMesh& tile, const LevelGrid& grid,
                    const TilePosition& at, double error, const std::string& target) {
    const host::Float3 scale = job.input.scale;
    const std::array<double, 3> translation{double(scale.x) * double(grid.x.first), 0.0,
                                            double(scale.z) * double(grid.z.first)};
    const GltfPlacement placement{LevelExtras(job, at.level, at.column, at.row, error),
                                  translation};
    OutputFile file(target);
    job.totals.triangles += WriteGlb(tile.view(), file, {}, placement);
    file.commit();
    job.totals.bytes += file.bytesWritten();
    ++job.totals.written;
    job.totals.largestError = std::max(job.totals.largestError, error);
    LevelTileRecord record = Bounds(tile, translation);
    record.error = error;
    job.records.set(at.level, at.column, at.row, record);
}

// Reads, meshes, measures, skirts and writes one tile of one level.
void MeshLevelTile(LevelJob& job, const LevelLayout& layout, int32_t level, int64_t column,
                   int64_t row) {
    const LevelGrid grid = layout.grid(level, column, row);
    const int64_t stride = layout.stride(level);
    const host::Float3 scale = job.input.scale;
    host::GridMesh mesh(grid.grid().width, grid.grid().depth,
                        {scale.x * float(stride), scale.y, scale.z * float(stride)});
    ReadLevelHeights(job, grid, mesh.heights());
    CutLevelHoles(job, grid, int32_t(stride), mesh);
    host::Run(job.library, mesh, {.threads = job.options.threads, .batch = job.options.batch});
    const std::string name =
        job.input.name + " level " + std::to_string(level) + " tile " + TileName(column, row);
    CheckMeshValues({grid.grid(), mesh.vertices(), mesh.uvs(), mesh.normals(), mesh.triangles()},
                    name);
    PlaceLastSamples(grid, scale, mesh);
    const MeshView kept = CropApron({0, 0, grid.grid().width, grid.grid().depth}, grid.kept,
                                    Writable(mesh.vertices()), Writable(mesh.uvs()),
                                    Writable(mesh.normals()), Writable(mesh.triangles()));
    const std::string target =
        (fs::path(job.options.output) / LevelTileFileName(level, column, row)).string();
    if (!AnyCellOn(kept)) {
        std::error_code ignored;
        fs::remove(target, ignored);
        ++job.totals.empty;
        return;
    }
    IndexedMesh tile = LevelMesh(job, kept, stride);
    // Unsimplified, the finest level holds every sample as it is: no error.
    const bool exact = stride == 1 && !job.options.maxError;
    const double error =
        exact ? 0.0 : MeasureLevelError(job, tile, grid, layout.area(level, column, row));
    AddLevelSkirts(tile, PlanSkirts(job, layout, grid, level, column, row));
    WriteLevelTile(job, tile, grid, {level, column, row}, error, target);
}

// Levels are read in any order, a tile's rows again when its error is
// measured: a source read as a stream cannot be.
void RequireRowsInAnyOrder(const LevelInput& input, const WindowReader& reader) {
    if (!reader.readsWindowsAlone()) {
        throw ToolError("--levels reads the raster's rows in any order, and " + input.name +
                        " is read as a stream; convert it to a GeoTIFF (gdal_translate) or raw "
                        "file first");
    }
}

void CreateLevelFolders(const fs::path& folder, int32_t levels) {
    for (int32_t level = 0; level < levels; ++level) {
        std::error_code error;
        const fs::path path = folder / "tiles" / std::to_string(level);
        fs::create_directories(path, error);
        if (error) {
            throw ToolError("cannot create " + path.string() + ": " + error.message());
        }
    }
}

// Everything that decides a level tile's bytes: a tiled run's stamp and
// the simplification limit, so that tiles made by separate runs (on
// separate machines) are known to fit together.
nlohmann::json LevelStamp(const Options& options, const HeightSource& source, host::Float3 scale) {
    TileStamp stamp = StampOfRun(options, source, scale);
    stamp.frame = MeshFrame::Local;
    nlohmann::json record = nlohmann::json::parse(StampedExtras("", stamp))["tile"];
    record["levels"] = {
        {"max_error", options.maxError ? nlohmann::json(*options.maxError) : nlohmann::json()}};
    return nlohmann::json::parse(record.dump());  // as a tile's file gives it back
}

// The tiles of `level` this run makes: all of them, or --tiles of --level.
TileRange LevelTiles(const Options& options, const LevelLayout& layout, int32_t level) {
    const TileRange every{0, layout.columns(level) - 1, 0, layout.rows(level) - 1};
    if (!options.tiles) {
        return every;
    }
    const TileRange& asked = *options.tiles;
    if (asked.lastColumn > every.lastColumn || asked.lastRow > every.lastRow) {
        throw UsageError("--tiles " + std::to_string(asked.firstColumn) + "-" +
                         std::to_string(asked.lastColumn) + "," + std::to_string(asked.firstRow) +
                         "-" + std::to_string(asked.lastRow) + " reaches past level " +
                         std::to_string(level) + "'s " + std::to_string(layout.columns(level)) +
                         " x " + std::to_string(layout.rows(level)) + " tiles (columns 0-" +
                         std::to_string(every.lastColumn) + ", rows 0-" +
                         std::to_string(every.lastRow) + ")");
    }
    return asked;
}

// The levels this run makes: every one, or --level's.
std::pair<int32_t, int32_t> SelectedLevels(const Options& options, const LevelLayout& layout) {
    if (!options.level) {
        return {0, layout.finest()};
    }
    if (*options.level > layout.finest()) {
        throw UsageError("--level " + std::to_string(*options.level) + ": this raster has " +
                         std::to_string(layout.levels()) + " levels (0-" +
                         std::to_string(layout.finest()) + ")");
    }
    return {*options.level, *options.level};
}

// With --resume, a tile is done when its GLB is whole or its .empty file
// says it is all holes; a kept GLB must be of this run.
bool LevelTileIsDone(const LevelJob& job, const fs::path& folder, const TilePosition& at) {
    const std::string glb = (folder / LevelTileFileName(at.level, at.column, at.row)).string();
    if (IsWholeTile(glb)) {
        const LevelTileFile tile = ReadLevelTile(glb);
        if (tile.stamp != job.input.stamp) {
            throw ToolError(glb + " is from another run (" +
                            StampDifferences(tile.stamp, job.input.stamp) +
                            "); use an empty folder for each raster and set of options");
        }
        job.records.set(at.level, at.column, at.row, tile.record);
        return true;
    }
    return fs::exists(folder / LevelEmptyFileName(at.level, at.column, at.row));
}

// Meshes the tile, then leaves either its GLB or its .empty file, never
// both, so that a folder tells every tile made from one not made yet.
void MakeLevelTile(LevelJob& job, const LevelLayout& layout, const TilePosition& at) {
    const fs::path empty =
        fs::path(job.options.output) / LevelEmptyFileName(at.level, at.column, at.row);
    std::error_code ignored;
    fs::remove(empty, ignored);
    const int64_t emptyBefore = job.totals.empty;
    MeshLevelTile(job, layout, at.level, at.column, at.row);
    if (job.totals.empty > emptyBefore) {
        OutputFile(empty.string()).commit();
    }
}

}  // namespace

std::vector<LevelSize> LevelSizes(const LevelLayout& layout) {
    std::vector<LevelSize> sizes;
    for (int32_t level = 0; level < layout.levels(); ++level) {
        sizes.push_back({layout.columns(level), layout.rows(level)});
    }
    return sizes;
}

void RunLevels(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    HeightSource source = OpenHeightSource(options);
    const host::JobLibrary library(host::DefaultLibraryPath());
    const host::Float3 scale = ScaleFor(options, source);
    const LevelInput input{source.name, source.georeference ? &*source.georeference : nullptr,
                           scale, LevelStamp(options, source, scale)};
    const LevelLayout layout(source.grid, *options.tileSize);
    const auto [firstLevel, lastLevel] = SelectedLevels(options, layout);
    WindowReader reader(source.reader.get(), source.grid);
    RequireRowsInAnyOrder(input, reader);
    CreateLevelFolders(options.output, layout.levels());
    LevelRecords records(LevelSizes(layout));
    LevelTotals totals;
    LevelJob job{options, input, library, reader, records, totals, {}};
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    // Each tile depends on the raster alone, so any order and any subset
    // of tiles makes the same files.
    for (int32_t level = firstLevel; level <= lastLevel; ++level) {
        const TileRange range = LevelTiles(options, layout, level);
        for (int64_t row = range.firstRow; row <= range.lastRow; ++row) {
            for (int64_t column = range.firstColumn; column <= range.lastColumn; ++column) {
                progress.begin("level " + std::to_string(level) + " tile " + TileName(column, row));
                if (options.resume && LevelTileIsDone(job, options.output, {level, column, row})) {
                    ++totals.resumed;
                } else {
                    MakeLevelTile(job, layout, {level, column, row});
                }
                progress.end();
            }
        }
    }
    // A run over part of the pyramid leaves the tileset to `gridmesh tileset`.
    const bool whole = !options.level;
    const int64_t files = whole ? WriteLevelTileset(options.output, records) : 0;
    if (!options.quiet) {
        std::printf(
            "gridmesh: %d levels, %lld tiles (%lld written, %lld all holes, %lld kept) over %s, "
            "%lld triangles, %.1f MB, %lld tileset files, largest tile error %g; %.3f s -> %s\n",
            layout.levels(), static_cast<long long>(layout.tiles()),
            static_cast<long long>(totals.written), static_cast<long long>(totals.empty),
            static_cast<long long>(totals.resumed), FormatGridSize(source.grid).c_str(),
            static_cast<long long>(totals.triangles), double(totals.bytes) / 1e6,
            static_cast<long long>(files), totals.largestError,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            options.output.c_str());
        std::fflush(stdout);
    }
}

}  // namespace gridmesh::tool
