#include "tools/tiled_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/height_source.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/level_layout.h"
#include "tools/level_run.h"
#include "tools/outputs/level_tileset.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/tileset_writer.h"
#include "tools/pipeline.h"
#include "tools/progress.h"
#include "tools/run_files.h"
#include "tools/window_reader.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TileTotals {
    int64_t selected = 0, written = 0, resumed = 0, empty = 0;
    int64_t samples = 0, triangles = 0;
    uint64_t bytes = 0;
    unsigned threads = 0;
    struct {
        double read = 0, mesh = 0, write = 0, tileset = 0, total = 0;
    } times;
};

std::string TileProgressLabel(const TileTotals& totals, int64_t column, int64_t row) {
    const int64_t done = totals.written + totals.resumed + totals.empty;
    char text[160];
    std::snprintf(text, sizeof text, "tile %lld of %lld (%s), %.1f M samples meshed",
                  static_cast<long long>(done + 1), static_cast<long long>(totals.selected),
                  TileName(column, row).c_str(), double(totals.samples) / 1e6);
    return text;
}

// Peak resident memory of the process so far, in bytes.
uint64_t PeakMemoryBytes() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024;
}

void PrintTileSummary(const TileTotals& t, const TileLayout& layout, const std::string& folder) {
    std::printf(
        "gridmesh: %lld tiles (%lld written, %lld already done, %lld all holes) of %lldx%lld over "
        "%s, "
        "%lld samples, %lld triangles; read %.3f s, mesh %.3f s (%u threads), write %.3f s (%.1f "
        "MB), "
        "tileset %.3f s, total %.3f s; peak memory %.1f MB -> %s\n",
        static_cast<long long>(t.selected), static_cast<long long>(t.written),
        static_cast<long long>(t.resumed), static_cast<long long>(t.empty),
        static_cast<long long>(layout.columns()), static_cast<long long>(layout.rows()),
        FormatGridSize(layout.raster()).c_str(), static_cast<long long>(t.samples),
        static_cast<long long>(t.triangles), t.times.read, t.times.mesh, t.threads, t.times.write,
        double(t.bytes) / 1e6, t.times.tileset, t.times.total, double(PeakMemoryBytes()) / 1e6,
        folder.c_str());
    std::fflush(stdout);
}

// The job's arrays for the current tile shape. Tiles of one shape (all but
// the last column and row) reuse them; a new shape frees the old arrays
// before allocating, so only one tile's arrays are ever held.
class TileArrays {
public:
    explicit TileArrays(host::Float3 scale) : scale_(scale) {}

    host::GridMesh& For(GridSize grid) {
        if (!mesh_ || mesh_->width() != grid.width || mesh_->depth() != grid.depth) {
            mesh_.reset();
            mesh_.emplace(grid.width, grid.depth, scale_);
        } else {
            std::ranges::fill(mesh_->quadFlags(), uint8_t{1});  // every cell on again
        }
        return *mesh_;
    }

private:
    host::Float3 scale_;
    std::optional<host::GridMesh> mesh_;
};

TileRange SelectedTiles(const Options& options, const TileLayout& layout) {
    return TilesWithin(options.tiles, layout.columns(), layout.rows(), "the raster's");
}

// A tile's image beside its GLB: tiles/COL_ROW.glb with --normal-map
// normals.png gives tiles/COL_ROW-normals.png.
std::string TileImagePath(const std::string& tilePath, const std::string& option) {
    const fs::path tile(tilePath);
    return (tile.parent_path() /
            (tile.stem().string() + "-" + fs::path(option).filename().string()))
        .string();
}

// The images the run asks for beside a tile's GLB.
std::vector<std::string> TileImagePaths(const Options& options, const std::string& tilePath) {
    std::vector<std::string> paths;
    for (const std::string* option : {&options.normalMap, &options.hillshade}) {
        if (!option->empty()) {
            paths.push_back(TileImagePath(tilePath, *option));
        }
    }
    return paths;
}

// A tile is done when its GLB is whole and every image the run asks for is
// there (the GLB is renamed last, so its images are complete).
bool TileIsDone(const Options& options, const std::string& target) {
    const std::vector<std::string> images = TileImagePaths(options, target);
    return IsWholeTile(target) && std::ranges::all_of(images, [](const std::string& image) {
               return fs::is_regular_file(image);
           });
}

// A tile that is now all holes must not keep an earlier run's files: the
// GLB first, so that no GLB stands for images that have gone.
void RemoveTileFiles(const Options& options, const std::string& target) {
    std::vector<std::string> paths = {target};
    const std::vector<std::string> images = TileImagePaths(options, target);
    paths.insert(paths.end(), images.begin(), images.end());
    for (const std::string& path : paths) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw ToolError("cannot remove " + path +
                            ", a tile that is now all holes: " + SystemErrorText(errno));
        }
    }
}

// A tiled run's reading: each tile's window, grown by its apron, through
// the WindowReader, and the fill that gives a tile's nodata the heights the
// whole raster's fill would.
class TileReading final : public HeightReading {
public:
    TileReading(HeightmapReader* reader, GridSize grid) : reader_(reader, grid) {}

    void read(const PixelWindow& window, std::span<float> heights,
              const ProgressCallback&) override {
        reader_.read(window, heights);
    }
    void fillNoData(const PixelWindow& window, std::span<float> heights,
                    const ProgressCallback&) override {
        reader_.fillNoData(window, heights);
    }

private:
    WindowReader reader_;
};

struct TileJob {
    const Options& options;
    const RunInput& input;
    const host::JobLibrary& library;
    const TileStamp& stamp;
    TileArrays& arrays;
    TileTotals& totals;
    Progress& progress;
};

// Reads, meshes and writes one tile through the pipeline: its window grown
// by the apron; images first, the GLB renamed last, so a GLB means the tile
// is done. A tile with every cell a hole leaves no file.
void MeshTile(TileJob& job, const TileLayout& layout, int64_t column, int64_t row,
              const std::string& target) {
    const MeshedWindow window{layout.withApron(column, row), layout.tile(column, row),
                              job.input.name + " tile " + TileName(column, row), &job.stamp};
    host::GridMesh& mesh = job.arrays.For({window.meshed.width, window.meshed.depth});
    const Options& options = job.options;
    RunFiles files(RunFilePaths{
        .mesh = target,
        .normalMap = options.normalMap.empty() ? "" : TileImagePath(target, options.normalMap),
        .hillshade = options.hillshade.empty() ? "" : TileImagePath(target, options.hillshade)});
    const WindowRecord record =
        MeshWindow(options, job.input, window, mesh, files, job.library, job.progress);

    TileTotals& totals = job.totals;
    totals.threads = record.threads;
    totals.samples += record.grid.samples();
    totals.times.read += record.times.read;
    totals.times.mesh += record.times.mesh;
    totals.times.write += record.times.normalMap + record.times.hillshade + record.times.write;
    if (record.allHoles) {
        RemoveTileFiles(options, target);
        ++totals.empty;
        return;
    }
    totals.triangles += record.triangles;
    totals.bytes += record.meshBytes;
    ++totals.written;
}

// Tile images are named by the option's file name alone, so two options
// with one file name would write the same files.
void RequireSeparateTileImages(const Options& options) {
    if (options.normalMap.empty() || options.hillshade.empty()) {
        return;
    }
    const std::string name = fs::path(options.normalMap).filename().string();
    if (name == fs::path(options.hillshade).filename().string()) {
        throw ToolError("the hillshade " + options.hillshade + " and the normal map " +
                        options.normalMap + " would both be written as tiles/COL_ROW-" + name +
                        "; nothing was read or written");
    }
}

// The tile a temporary file of this command's is for: ".C_R.glb.tmp-XXXXXX"
// or ".C_R-NAME.tmp-XXXXXX" (an image; NAME maybe shortened), as OutputFile
// names them.
std::optional<std::pair<int64_t, int64_t>> TileOfTemporary(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    constexpr size_t kSuffix = 6;
    if (name.size() < 1 + kMark.size() + kSuffix || name.front() != '.' ||
        name.substr(name.size() - kSuffix - kMark.size(), kMark.size()) != kMark ||
        !std::ranges::all_of(name.substr(name.size() - kSuffix),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    const std::string_view base = name.substr(1, name.size() - 1 - kMark.size() - kSuffix);
    const auto end = base.find_first_of(".-");
    int64_t column = 0, row = 0;
    if (end == std::string_view::npos || (base[end] == '.' && base.substr(end) != ".glb") ||
        !ParseNumberPair(base.substr(0, end), '_', column, row) ||
        TileName(column, row) != base.substr(0, end)) {
        return std::nullopt;
    }
    return std::pair{column, row};
}

// A killed run (SIGKILL, a crash, a power loss) leaves its temporary files
// behind. Those of the tiles this run makes are of no other run still going
// (runs into one folder make separate tiles), so they are removed.
void RemoveLeftoverTemporaries(const fs::path& tilesFolder, const TileRange& range) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tilesFolder, error)) {
        const auto tile = TileOfTemporary(entry.path().filename().string());
        if (tile && tile->first >= range.firstColumn && tile->first <= range.lastColumn &&
            tile->second >= range.firstRow && tile->second <= range.lastRow) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);  // a failure here harms nothing
        }
    }
}

}  // namespace

TileRange TilesWithin(const std::optional<TileRange>& asked, int64_t columns, int64_t rows,
                      const std::string& whose) {
    const TileRange every{0, columns - 1, 0, rows - 1};
    if (!asked) {
        return every;
    }
    if (asked->lastColumn > every.lastColumn || asked->lastRow > every.lastRow) {
        throw UsageError("--tiles " + std::to_string(asked->firstColumn) + "-" +
                         std::to_string(asked->lastColumn) + "," + std::to_string(asked->firstRow) +
                         "-" + std::to_string(asked->lastRow) + " reaches past " + whose + " " +
                         std::to_string(columns) + " x " + std::to_string(rows) +
                         " tiles (columns 0-" + std::to_string(every.lastColumn) + ", rows 0-" +
                         std::to_string(every.lastRow) + ")");
    }
    return *asked;
}

std::unique_ptr<GlobeFrame> FrameOfTiles(const Options& options, const HeightSource& source) {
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

TileStamp StampOfRun(const Options& options, const HeightSource& source, host::Float3 scale) {
    TileStamp stamp;
    stamp.raster = source.grid;
    stamp.tileSize = *options.tileSize;
    stamp.georeference = source.georeference ? &*source.georeference : nullptr;
    stamp.meshScale = scale;
    stamp.holesBelow = options.holesBelow;
    stamp.normalMapConvention = options.normalMapConvention;
    stamp.sun = options.sun;
    stamp.maxError = options.maxError;
    if (const auto* raster = dynamic_cast<const GdalRaster*>(source.reader.get())) {
        stamp.band = options.raster.band;
        stamp.window = raster->window();
    }
    return stamp;
}

void RunTiled(const Options& options) {
    if (options.levels) {
        RunLevels(options);
        return;
    }
    HeightSource source = OpenHeightSource(options);
    const host::JobLibrary library(host::DefaultLibraryPath());
    const host::Float3 scale = ScaleFor(options, source);
    const auto start = Clock::now();
    RequireSeparateTileImages(options);
    const TileLayout layout(source.grid, *options.tileSize);
    const TileRange range = SelectedTiles(options, layout);
    const fs::path folder(options.output);
    const std::unique_ptr<GlobeFrame> globe = FrameOfTiles(options, source);
    TileStamp stamp = StampOfRun(options, source, scale);
    stamp.frame = globe ? MeshFrame::Globe : MeshFrame::Local;
    // Before anything is written: tiles of another raster or other options
    // already there would be kept by --resume and joined into the tileset.
    RequireOnlyTilesOf(options.output, stamp);
    std::error_code error;
    fs::create_directories(folder / "tiles", error);
    if (error) {
        throw ToolError("cannot create " + (folder / "tiles").string() + ": " + error.message());
    }
    RemoveLeftoverTemporaries(folder / "tiles", range);

    TileReading reading(source.reader.get(), source.grid);
    const RunInput input{
        reading,    source.name,     source.georeference ? &*source.georeference : nullptr,
        scale,      MeshFormat::Glb, false,
        globe.get()};
    TileArrays arrays(scale);
    TileTotals totals;
    totals.selected = range.tiles();
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    TileJob job{options, input, library, stamp, arrays, totals, progress};
    for (int64_t row = range.firstRow; row <= range.lastRow; ++row) {
        for (int64_t column = range.firstColumn; column <= range.lastColumn; ++column) {
            const std::string target = (folder / TileFileName(column, row)).string();
            progress.begin(TileProgressLabel(totals, column, row));
            if (options.resume && TileIsDone(options, target)) {
                ++totals.resumed;
            } else {
                MeshTile(job, layout, column, row, target);
            }
            progress.end();
        }
    }
    if (!options.tiles) {
        const auto tilesetStart = Clock::now();
        WriteTileset(options.output);
        totals.times.tileset = SecondsSince(tilesetStart);
    }
    totals.times.total = SecondsSince(start);
    if (!options.quiet) {
        PrintTileSummary(totals, layout, options.output);
    }
}

int RunTilesetCommand(int argc, const char* const* argv) {
    const bool help =
        argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h");
    if (argc != 3 || std::string_view(argv[2]).starts_with("-")) {
        std::fprintf(help ? stdout : stderr,
                     "Usage: gridmesh tileset DIR\n"
                     "Writes DIR/tileset.json for the tiles in DIR/tiles (COL_ROW.glb),\n"
                     "or, for a --levels run's DIR/tiles/LEVEL/COL_ROW.glb, DIR/tileset.json\n"
                     "and DIR/subtrees/ as that run writes them.\n");
        return help ? kExitOk : kExitUsage;
    }
    try {
        // A --levels run's folder holds its tiles by level: tiles/0/0_0.glb.
        if (fs::is_directory(fs::path(argv[2]) / "tiles" / "0")) {
            int64_t files = 0;
            const auto sizesOf = [](GridSize raster, int32_t tileSize) {
                return LevelSizes(LevelLayout(raster, tileSize));
            };
            const int64_t tiles = RebuildLevelTileset(argv[2], sizesOf, files);
            std::printf("gridmesh: tileset of %lld level tiles in %lld files -> %s/tileset.json\n",
                        static_cast<long long>(tiles), static_cast<long long>(files), argv[2]);
            return kExitOk;
        }
        const int64_t tiles = WriteTileset(argv[2]);
        std::printf("gridmesh: tileset of %lld tiles -> %s/tileset.json\n",
                    static_cast<long long>(tiles), argv[2]);
        return kExitOk;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "gridmesh: error: out of memory\n");
        return kExitFailure;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gridmesh: error: %s\n", OneLine(error.what()).c_str());
        return kExitFailure;
    }
}

}  // namespace gridmesh::tool
