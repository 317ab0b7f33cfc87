#include "tools/level_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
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
#include "tools/pipeline.h"
#include "tools/progress.h"
#include "tools/run_files.h"
#include "tools/stages/level_error.h"
#include "tools/window_reader.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;

struct LevelTotals {
    int64_t written = 0, empty = 0, triangles = 0;
    uint64_t bytes = 0;
    double largestError = 0.0;
};

// A level tile's heights, read from the raster a row at a time, and the
// measures taken of its mesh against the full-resolution raster.
class LevelSource final : public HeightReading, public LevelMeasures {
public:
    LevelSource(const Options& options, WindowReader& reader, host::Float3 scale, int32_t levels)
        : options_(options), reader_(reader), scale_(scale), levelErrors_(size_t(levels), 0.0) {}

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

    // A skirt reaches from the tile's edge to below a neighbour's: each
    // edge is within its own tile's error of the raster, so the gap to a
    // neighbour one level coarser (whose level's errors are all known,
    // being meshed first) is at most the sum of both. An eighth of the
    // level's sample spacing more covers rounding and flat ground, where
    // both errors are 0.
    double skirtDepth(const LevelTile& tile, double error) override {
        double& levelError = levelErrors_[size_t(tile.level)];
        levelError = std::max(levelError, error);
        return SkirtDepth(tile.level, error, tile.stride);
    }

private:
    double SkirtDepth(int32_t level, double error, int64_t stride) const {
        const double coarser = level > 0 ? levelErrors_[size_t(level - 1)] : 0.0;
        const double spacing = double(stride) * std::max(std::fabs(scale_.x), std::fabs(scale_.z));
        return error + std::max(error, coarser) + spacing / 8.0;
    }

    void readRow(int64_t z, int64_t first, int64_t last) {
        row_.resize(size_t(last - first + 1));
        reader_.read({int32_t(first), int32_t(z), int32_t(last - first + 1), 1}, row_);
    }

    const Options& options_;
    WindowReader& reader_;
    host::Float3 scale_;
    std::vector<double> levelErrors_;  // the largest measured on each level so far
    std::vector<float> row_;           // one raster row of a tile, reused
    const LevelTile* tile_ = nullptr;
};

struct LevelJob {
    const Options& options;
    const RunInput& input;
    LevelSource& source;
    const host::JobLibrary& library;
    LevelRecords& records;
    LevelTotals& totals;
    Progress& progress;
};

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

// One tile of one level through the pipeline, from its level's samples.
void MeshLevelTile(LevelJob& job, const LevelLayout& layout, int32_t level, int64_t column,
                   int64_t row) {
    const LevelTile tile{level,
                         column,
                         row,
                         layout.stride(level),
                         layout.grid(level, column, row),
                         layout.area(level, column, row)};
    const GridSize size = tile.grid.grid();
    const host::Float3 scale = job.input.scale;
    const auto stride = float(tile.stride);
    host::GridMesh mesh(size.width, size.depth, {scale.x * stride, scale.y, scale.z * stride});
    const MeshedWindow window{
        {0, 0, size.width, size.depth},
        tile.grid.kept,
        job.input.name + " level " + std::to_string(level) + " tile " + TileName(column, row),
        nullptr,
        &tile};
    const std::string target =
        (fs::path(job.options.output) / LevelTileFileName(level, column, row)).string();
    job.source.setTile(tile);
    RunFiles files(RunFilePaths{.mesh = target});
    WindowRecord record =
        MeshWindow(job.options, job.input, window, mesh, files, job.library, job.progress);
    if (record.allHoles) {
        std::error_code ignored;
        fs::remove(target, ignored);
        ++job.totals.empty;
        return;
    }
    job.totals.triangles += record.triangles;
    job.totals.bytes += record.meshBytes;
    ++job.totals.written;
    job.totals.largestError = std::max(job.totals.largestError, *record.levelError);
    LevelTileRecord written = Bounds(*record.simplified, record.translation);
    if (record.steps) {
        // Stored positions are rounded to the steps, up to half of one away.
        for (size_t k = 0; k < 3; ++k) {
            written.min[k] -= record.steps->step[k];
            written.max[k] += record.steps->step[k];
        }
    }
    written.error = *record.levelError;
    written.region = record.region;
    job.records.set(level, column, row, written);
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

}  // namespace

std::vector<LevelSize> LevelSizes(const LevelLayout& layout) {
    std::vector<LevelSize> sizes;
    for (int32_t level = 0; level < layout.levels(); ++level) {
        sizes.push_back({layout.columns(level), layout.rows(level)});
    }
    return sizes;
}

// The frame the tiles are placed in, warning of what the user may not expect.
std::unique_ptr<GlobeFrame> LevelFrame(const Options& options, const HeightSource& source) {
    std::string note;
    std::unique_ptr<GlobeFrame> globe =
        GlobeFrameFor(options.frame, source.georeference ? &*source.georeference : nullptr,
                      options.scale.has_value(), note);
    for (const std::string& warning : {note, globe ? globe->caveat() : std::string()}) {
        if (!warning.empty() && !options.quiet) {
            std::fprintf(stderr, "gridmesh: warning: %s\n", warning.c_str());
        }
    }
    return globe;
}

void RunLevels(const Options& options) {
    const auto start = std::chrono::steady_clock::now();
    HeightSource source = OpenHeightSource(options);
    const host::JobLibrary library(host::DefaultLibraryPath());
    const host::Float3 scale = ScaleFor(options, source);
    const LevelLayout layout(source.grid, *options.tileSize);
    WindowReader reader(source.reader.get(), source.grid);
    RequireRowsInAnyOrder(source.name, reader);
    const std::unique_ptr<GlobeFrame> globe = LevelFrame(options, source);
    CreateLevelFolders(options.output, layout.levels());
    LevelSource levelSource(options, reader, scale, layout.levels());
    const RunInput input{
        levelSource, source.name,     source.georeference ? &*source.georeference : nullptr,
        scale,       MeshFormat::Glb, false,
        globe.get(), &levelSource};
    LevelRecords records(LevelSizes(layout));
    LevelTotals totals;
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    LevelJob job{options, input, levelSource, library, records, totals, progress};
    // Root first: a tile's skirt reaches down to the errors of the level above.
    for (int32_t level = 0; level < layout.levels(); ++level) {
        for (int64_t row = 0; row < layout.rows(level); ++row) {
            for (int64_t column = 0; column < layout.columns(level); ++column) {
                progress.begin("level " + std::to_string(level) + " tile " + TileName(column, row));
                MeshLevelTile(job, layout, level, column, row);
                progress.end();
            }
        }
    }
    const int64_t files = WriteLevelTileset(options.output, records);
    if (!options.quiet) {
        std::printf(
            "gridmesh: %d levels, %lld tiles (%lld written, %lld all holes) over %s, %lld "
            "triangles, %.1f MB, %lld tileset files, largest tile error %g; %.3f s -> %s\n",
            layout.levels(), static_cast<long long>(layout.tiles()),
            static_cast<long long>(totals.written), static_cast<long long>(totals.empty),
            FormatGridSize(source.grid).c_str(), static_cast<long long>(totals.triangles),
            double(totals.bytes) / 1e6, static_cast<long long>(files), totals.largestError,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            options.output.c_str());
        std::fflush(stdout);
    }
}

}  // namespace gridmesh::tool
