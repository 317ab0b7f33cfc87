#include "tools/level_run.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/height_source.h"
#include "tools/level_layout.h"
#include "tools/outputs/globe_frame.h"
#include "tools/outputs/level_tileset.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/tileset_writer.h"
#include "tools/pipeline.h"
#include "tools/progress.h"
#include "tools/run_files.h"
#include "tools/stages/level_error.h"
#include "tools/stages/level_skirts.h"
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

// A level tile's heights, read from the raster a row at a time, and the
// measures taken of its mesh against the full-resolution raster.
class LevelSource final : public HeightReading, public LevelMeasures {
public:
    LevelSource(const Options& options, WindowReader& reader, host::Float3 scale,
                const LevelLayout& layout)
        : options_(options), reader_(reader), scale_(scale), layout_(layout) {}

    // The tile the next reads are of.
    void setTile(const LevelTile& tile) { tile_ = &tile; }

    // The level's samples of `window` (in its grid's samples): each of their
    // rows read once, every stride-th sample taken.
    void read(const PixelWindow& window, std::span<float> heights,
              const ProgressCallback&) override {
        const LevelGrid& grid = tile_->grid;
        const int64_t first = grid.x.at(window.x);
        for (int32_t zi = 0; zi < window.depth; ++zi) {
            readRow(grid.z.at(window.z + zi), first, grid.x.at(window.x + window.width - 1));
            for (int32_t xi = 0; xi < window.width; ++xi) {
                heights[size_t(zi) * size_t(window.width) + size_t(xi)] =
                    row_[size_t(grid.x.at(window.x + xi) - first)];
            }
        }
    }

    // On the finest level nodata gets the fill a tiled run gives it;
    // coarser levels, whose samples are far apart, give it the tile's lowest
    // height, which only the normals of the samples next to the holes see.
    void fillNoData(const PixelWindow& window, std::span<float> heights,
                    const ProgressCallback&) override {
        const LevelGrid& grid = tile_->grid;
        if (tile_->stride == 1) {
            reader_.fillNoData({int32_t(grid.x.at(window.x)), int32_t(grid.z.at(window.z)),
                                window.width, window.depth},
                               heights);
            return;
        }
        float lowest = INFINITY;
        for (const float h : heights) {
            lowest = std::isnan(h) ? lowest : std::min(lowest, h);
        }
        for (float& h : heights) {
            h = std::isnan(h) ? (std::isinf(lowest) ? 0.0f : lowest) : h;
        }
    }

    // The largest vertical distance between the mesh and every raster
    // sample of the tile's area, read a row at a time.
    double measureError(const LevelTile& tile, const IndexedMesh& mesh) override {
        std::vector<Point> corners(mesh.vertices.size());
        std::vector<double> heights(mesh.vertices.size());
        for (size_t v = 0; v < mesh.vertices.size(); ++v) {
            corners[v] = {
                tile.grid.x.first + std::llround(double(mesh.vertices[v].x) / double(scale_.x)),
                tile.grid.z.first + std::llround(double(mesh.vertices[v].z) / double(scale_.z))};
            heights[v] = double(mesh.vertices[v].y);
        }
        LevelErrorScan scan(corners, heights, mesh.indices);
        const PixelWindow& area = tile.area;
        std::vector<double> scaled(size_t(area.width));
        const std::optional<float> holesBelow = options_.holesBelow;
        for (int64_t z = area.z; z < int64_t{area.z} + area.depth; ++z) {
            readRow(z, area.x, int64_t{area.x} + area.width - 1);
            for (size_t x = 0; x < scaled.size(); ++x) {
                const float h = row_[x];
                const bool hole = std::isnan(h) || (holesBelow && h < *holesBelow);
                scaled[x] = hole ? NAN : double(h) * double(scale_.y);
            }
            scan.addRow(z, area.x, scaled);
        }
        return scan.error();
    }

    // The levels that can meet the tile along each of its sides inside the
    // raster. An eighth of the level's sample spacing more than each needs
    // covers rounding and flat ground.
    SkirtPlan planSkirts(const LevelTile& tile) override {
        SkirtPlan plan{
            tile.grid.x.first,
            tile.grid.z.first,
            double(scale_.x),
            double(scale_.z),
            double(tile.stride) * std::max(std::fabs(scale_.x), std::fabs(scale_.z)) / 8.0,
            {}};
        const PixelWindow& area = tile.area;
        const int64_t x0 = area.x, x1 = x0 + area.width - 1, z0 = area.z, z1 = z0 + area.depth - 1;
        const GridSize raster = layout_.raster();
        const int32_t level = tile.level;
        if (x0 > 0) {
            addSides(plan, {true, x0, z0, z1}, neighbourLevels(level, tile.column, false));
        }
        if (x1 < raster.width - 1) {
            addSides(plan, {true, x1, z0, z1}, neighbourLevels(level, tile.column, true));
        }
        if (z0 > 0) {
            addSides(plan, {false, z0, x0, x1}, neighbourLevels(level, tile.row, false));
        }
        if (z1 < raster.depth - 1) {
            addSides(plan, {false, z1, x0, x1}, neighbourLevels(level, tile.row, true));
        }
        return plan;
    }

private:
    // One side of a tile: its raster column (alongZ) or row, and the
    // tile's stretch of it.
    struct TileSide {
        bool alongZ;
        int64_t line, first, last;
    };

    // The levels whose tiles can lie across the side at the start (or, with
    // `atEnd`, the end) of a tile's column or row `index` at `level`: every
    // finer one (descendants of the tile across it), and each coarser one
    // whose tile holding this one has the side on its outline (elsewhere
    // across the side is that tile itself).
    std::vector<int32_t> neighbourLevels(int32_t level, int64_t index, bool atEnd) const {
        std::vector<int32_t> levels;
        for (int32_t coarser = level - 1; coarser >= 0; --coarser) {
            const int64_t children = int64_t{1} << (level - coarser);  // per side of that tile
            if (index % children != (atEnd ? children - 1 : 0)) {
                break;  // inside it, and so inside every coarser one
            }
            levels.push_back(coarser);
        }
        for (int32_t finer = level + 1; finer <= layout_.finest(); ++finer) {
            levels.push_back(finer);
        }
        return levels;
    }

    // Each of `levels`' samples along the side, from one read of its raster
    // line: the tile's stretch, reaching to each level's samples either
    // side of it.
    void addSides(SkirtPlan& plan, const TileSide& side, const std::vector<int32_t>& levels) {
        if (levels.empty()) {
            return;
        }
        const GridSize raster = layout_.raster();
        const int64_t end = int64_t{side.alongZ ? raster.depth : raster.width} - 1;
        std::vector<SampledAxis> axes;
        int64_t first = side.first, last = side.last;
        for (const int32_t level : levels) {
            const int64_t step = layout_.stride(level);
            axes.push_back({side.first / step * step, step,
                            std::min((side.last + step - 1) / step * step, end)});
            first = std::min(first, axes.back().first);
            last = std::max(last, axes.back().last);
        }
        const auto count = int32_t(last - first + 1);
        row_.resize(size_t(count));
        reader_.read(side.alongZ ? PixelWindow{int32_t(side.line), int32_t(first), 1, count}
                                 : PixelWindow{int32_t(first), int32_t(side.line), count, 1},
                     row_);
        for (const SampledAxis& axis : axes) {
            plan.sides.push_back(levelSide(side, axis, first));
        }
    }

    // One level's samples along the side, `axis`, from the line read into
    // row_ from raster sample `first` on.
    LevelSide levelSide(const TileSide& side, const SampledAxis& axis, int64_t first) const {
        const double spacing = std::max(std::fabs(scale_.x), std::fabs(scale_.z));
        LevelSide taken{side.alongZ,
                        side.line,
                        {},
                        {},
                        LevelBudget(axis.step, options_.maxError, spacing).value_or(0.0)};
        const std::optional<float> holesBelow = options_.holesBelow;
        for (int64_t i = 0; i < axis.count(); ++i) {
            const float h = row_[size_t(axis.at(i) - first)];
            const bool hole = std::isnan(h) || (holesBelow && h < *holesBelow);
            taken.at.push_back(axis.at(i));
            taken.heights.push_back(hole ? NAN : double(h) * double(scale_.y));
        }
        return taken;
    }

    void readRow(int64_t z, int64_t first, int64_t last) {
        row_.resize(size_t(last - first + 1));
        reader_.read({int32_t(first), int32_t(z), int32_t(last - first + 1), 1}, row_);
    }

    const Options& options_;
    WindowReader& reader_;
    host::Float3 scale_;
    const LevelLayout& layout_;
    std::vector<float> row_;  // one raster row of a tile, reused
    const LevelTile* tile_ = nullptr;
};

// The job's arrays for a level tile's grid, kept while tiles of one grid
// size follow each other (most of a level's) so that each does not pay for
// fresh, zeroed pages; a new size frees the old arrays before allocating.
// Every run writes all of its outputs and every read all of its heights.
class LevelTileArrays {
public:
    host::GridMesh& For(GridSize grid, host::Float3 scale) {
        if (!mesh_ || mesh_->width() != grid.width || mesh_->depth() != grid.depth) {
            mesh_.reset();
            mesh_.emplace(grid.width, grid.depth, scale);
            return *mesh_;
        }
        mesh_->setScale(scale);
        std::ranges::fill(mesh_->quadFlags(), uint8_t{1});  // every cell on again
        return *mesh_;
    }

private:
    std::optional<host::GridMesh> mesh_;
};

struct LevelJob {
    const Options& options;
    const RunInput& input;
    LevelSource& source;
    const host::JobLibrary& library;
    LevelRecords& records;
    LevelTotals& totals;
    Progress& progress;
    const nlohmann::json& stamp;  // the run's, in every tile
    LevelTileArrays& arrays;
};

struct TilePosition {
    int32_t level;
    int64_t column, row;
};

// A level tile from its meshing to its file: what the file's writer reads,
// kept in one place (the window points at the tile) until it is written.
struct TileInProgress {
    TileInProgress(const LevelJob& job, const LevelLayout& layout, const TilePosition& at)
        : tile{at.level,
               at.column,
               at.row,
               layout.stride(at.level),
               layout.grid(at.level, at.column, at.row),
               layout.area(at.level, at.column, at.row),
               &job.stamp},
          window{{0, 0, tile.grid.grid().width, tile.grid.grid().depth},
                 tile.grid.kept,
                 job.input.name + " level " + std::to_string(at.level) + " tile " +
                     TileName(at.column, at.row),
                 nullptr,
                 &tile},
          target((fs::path(job.options.output) / LevelTileFileName(at.level, at.column, at.row))
                     .string()),
          files(RunFilePaths{.mesh = target}),
          scale{job.input.scale.x * float(tile.stride), job.input.scale.y,
                job.input.scale.z * float(tile.stride)},
          scaleOnly(2, 2, {scale.x, scale.y, scale.z}) {}

    LevelTile tile;
    MeshedWindow window;
    std::string target;
    RunFiles files;
    host::Float3 scale;        // the job's, for the level's sample spacing
    host::GridMesh scaleOnly;  // the writer reads the job's scale alone
    WindowRecord record;
};

// Writes each level tile's file on a second thread while the next tile is
// meshed (the job's own threads aside, every stage runs on one core; with
// --threads 1 the write waits for the next tile's turn on this one), one
// file at a time: at most two tiles' meshes are held. A tile is counted
// once its file is in place; the writer's error is thrown by the next
// write or finish.
class TileWriter {
public:
    explicit TileWriter(LevelJob& job) : job_(job) {}

    void write(std::unique_ptr<TileInProgress> tile) {
        finish();
        // Kept only once the write is under way, so that a thread that
        // cannot start leaves nothing half set up.
        std::future<void> writing =
            std::async(SecondThreadOrThisOne(job_.options.threads), [&job = job_, &t = *tile] {
                WriteLevelWindow(job.options, job.input, t.window, t.scaleOnly, t.files,
                                 job.progress, t.record);
            });
        tile_ = std::move(tile);
        writing_ = std::move(writing);
    }

    void finish() {
        if (!tile_) {
            return;
        }
        std::future<void> writing = std::move(writing_);
        const std::unique_ptr<TileInProgress> tile = std::move(tile_);
        writing.get();
        count(tile->tile, tile->record);
    }

private:
    void count(const LevelTile& tile, const WindowRecord& record) {
        job_.totals.triangles += record.triangles;
        job_.totals.bytes += record.meshBytes;
        ++job_.totals.written;
        job_.totals.largestError = std::max(job_.totals.largestError, *record.levelError);
        job_.records.set(tile.level, tile.column, tile.row, *record.level);
    }

    LevelJob& job_;
    std::unique_ptr<TileInProgress> tile_;  // the one being written; outlives the thread
    std::future<void> writing_;             // waited for when destroyed
};

// One tile of one level through the pipeline, from its level's samples,
// its file handed to the writer; true when every cell is a hole.
bool MeshLevelTile(LevelJob& job, TileWriter& writer, const LevelLayout& layout,
                   const TilePosition& at) {
    auto tile = std::make_unique<TileInProgress>(job, layout, at);
    host::GridMesh& mesh = job.arrays.For(tile->tile.grid.grid(), tile->scale);
    job.source.setTile(tile->tile);
    tile->record = MeshLevelWindow(job.options, job.input, tile->window, mesh, tile->files,
                                   job.library, job.progress);
    if (tile->record.allHoles) {
        const std::string target = tile->target;
        tile.reset();  // its temporary file goes
        std::error_code ignored;
        fs::remove(target, ignored);
        ++job.totals.empty;
        return true;
    }
    writer.write(std::move(tile));
    return false;
}

// Levels are read in any order, a tile's rows again when its error is
// measured: a source read as a stream cannot be.
void RequireRowsInAnyOrder(const std::string& name, const WindowReader& reader) {
    if (!reader.readsWindowsAlone()) {
        throw ToolError("--levels reads the raster's rows in any order, and " + name +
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

// Everything that decides a level tile's bytes: a tiled run's stamp (the
// frame the tiles are in among it) and whether they are compressed, so that tiles made by separate
// runs (on separate machines) are known to fit together.
nlohmann::json LevelStamp(const Options& options, const HeightSource& source, host::Float3 scale,
                          bool globe) {
    TileStamp stamp = StampOfRun(options, source, scale);
    stamp.frame = globe ? MeshFrame::Globe : MeshFrame::Local;
    nlohmann::json record = nlohmann::json::parse(StampedExtras("", stamp))["tile"];
    record["levels"] = {{"compress", options.compress}};
    return nlohmann::json::parse(record.dump());  // as a tile's file gives it back
}

// The tiles of `level` this run makes: all of them, or --tiles of --level.
TileRange LevelTiles(const Options& options, const LevelLayout& layout, int32_t level) {
    return TilesWithin(options.tiles, layout.columns(level), layout.rows(level),
                       "level " + std::to_string(level) + "'s");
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
        if (tile.stamp != job.stamp) {
            throw ToolError(glb + " is from another run (" +
                            StampDifferences(tile.stamp, job.stamp) +
                            "); use an empty folder for each raster and set of options");
        }
        job.records.set(at.level, at.column, at.row, tile.record);
        return true;
    }
    return fs::exists(folder / LevelEmptyFileName(at.level, at.column, at.row));
}

// Meshes the tile, then leaves either its GLB or its .empty file, never
// both, so that a folder tells every tile made from one not made yet.
void MakeLevelTile(LevelJob& job, TileWriter& writer, const LevelLayout& layout,
                   const TilePosition& at) {
    const fs::path empty =
        fs::path(job.options.output) / LevelEmptyFileName(at.level, at.column, at.row);
    std::error_code ignored;
    fs::remove(empty, ignored);
    if (MeshLevelTile(job, writer, layout, at)) {
        OutputFile(empty.string()).commit();
    }
}

// A level tile's mesh, its copy, its skirts' edge lists and the writer's
// buffers are each a few to a few tens of MB, freed when the tile is done:
// left to mmap and munmap, every tile has the kernel zero them afresh.
// Kept in the heap instead, the next tile reuses the same pages.
void KeepFreedTileMemory() {
    constexpr int kLargestTileArray = 256 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargestTileArray);
    mallopt(M_TRIM_THRESHOLD, 2 * kLargestTileArray);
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
    KeepFreedTileMemory();
    HeightSource source = OpenHeightSource(options);
    const host::JobLibrary library(host::DefaultLibraryPath());
    const host::Float3 scale = ScaleFor(options, source);
    const LevelLayout layout(source.grid, *options.tileSize);
    const auto [firstLevel, lastLevel] = SelectedLevels(options, layout);
    WindowReader reader(source.reader.get(), source.grid);
    RequireRowsInAnyOrder(source.name, reader);
    const std::unique_ptr<GlobeFrame> globe = FrameOfTiles(options, source);
    CreateLevelFolders(options.output, layout.levels());
    LevelSource levelSource(options, reader, scale, layout);
    const nlohmann::json stamp = LevelStamp(options, source, scale, globe != nullptr);
    const RunInput input{
        levelSource, source.name,     source.georeference ? &*source.georeference : nullptr,
        scale,       MeshFormat::Glb, false,
        globe.get(), &levelSource};
    LevelRecords records(LevelSizes(layout));
    LevelTotals totals;
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    LevelTileArrays arrays;
    LevelJob job{options, input, levelSource, library, records, totals, progress, stamp, arrays};
    TileWriter writer(job);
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
                    MakeLevelTile(job, writer, layout, {level, column, row});
                }
                progress.end();
            }
        }
    }
    writer.finish();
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
