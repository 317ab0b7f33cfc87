/*
 * Implements the info command: it takes the input, region, scale and tiling options a run would
 * take, opens the input the way a run does, and prints what that run would do. Report derives the
 * scale, the tile plan and a memory estimate, then reads every row for the height statistics. It
 * prints either indented JSON or aligned text. RunInfoCommand maps parse and usage errors to the
 * usage exit code and any other exception to failure.
 */
#include "tools/info.h"

#include <ogr_spatialref.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/georeference.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/options.h"

namespace gridmesh::tool {

// Per sample: a height, position, texture coordinate and normal, which is 9 floats or 36 bytes.
// Per cell: one flag byte and six int32 indices, which is 25 bytes. So 100 samples and 81 cells
// need 3600 + 2025 = 5625 bytes.
uint64_t RunArrayBytes(GridSize grid) {
    const uint64_t perSample =
        sizeof(float) + 3 * sizeof(float) + 2 * sizeof(float) + 3 * sizeof(float);
    const uint64_t perCell = 1 + 6 * sizeof(int32_t);
    return perSample * uint64_t(grid.samples()) + perCell * uint64_t(grid.cells());
}

namespace {

struct InfoRequest {
    std::string input;
    RasterRequest raster;
    std::optional<GridSize> size;
    std::optional<host::Float3> scale;
    std::optional<float> zFactor;
    std::optional<int32_t> tileSize;
    bool json = false;
};

// low and high start at plus and minus infinity, so the first valid height sets both; if every
// sample is nodata they stay infinite.
struct HeightStats {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    int64_t noData = 0;
};

// NaN counts as nodata; every other height widens the range, which is kept in double.
HeightStats ReadStats(HeightmapReader& reader) {
    const GridSize grid = reader.size();
    std::vector<float> row(size_t(grid.width));
    HeightStats stats;
    for (int32_t z = 0; z < grid.depth; ++z) {
        reader.readRow(row);
        for (const float h : row) {
            if (std::isnan(h)) {
                ++stats.noData;
            } else {
                stats.low = std::min(stats.low, double(h));
                stats.high = std::max(stats.high, double(h));
            }
        }
    }
    return stats;
}

// An empty WKT prints as none. A WKT that fails to import, or has no name, prints as unnamed. A
// known EPSG code is appended, as in "WGS 84 (EPSG:4326)".
std::string CrsName(const Georeference& geo) {
    if (geo.crsWkt.empty()) {
        return "none";
    }
    OGRSpatialReference crs;
    std::string name = crs.importFromWkt(geo.crsWkt.c_str()) == OGRERR_NONE && crs.GetName()
                           ? crs.GetName()
                           : "unnamed";
    if (geo.epsg) {
        name += " (EPSG:" + std::to_string(*geo.epsg) + ")";
    }
    return name;
}

// snprintf truncates anything past the 160-byte buffer; trailing arguments a format has no
// conversion for are ignored.
std::string Format(const char* format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The tiles a run needs: none when the grid fits one run and no --tile-size
// was asked for; else the layout of --tile-size or of the suggested size.
struct TilePlan {
    std::optional<int32_t> tileSize;
    bool needed = false;
    int32_t columns = 1, rows = 1;
};

// Tiles are needed exactly when the single-run size check throws; then the asked size, or
// kSuggestedTileSize, is used. An asked size also gets a layout when the grid fits, with needed
// left false.
TilePlan PlanTiles(GridSize grid, std::optional<int32_t> asked) {
    TilePlan plan{asked};
    try {
        CheckSingleRunGridSize(grid, "");
    } catch (const ToolError&) {
        plan.needed = true;
        plan.tileSize = asked.value_or(kSuggestedTileSize);
    }
    if (plan.tileSize) {
        const TileLayout layout(grid, *plan.tileSize);
        plan.columns = layout.columns();
        plan.rows = layout.rows();
    }
    return plan;
}

// One tile's arrays, apron included, or the whole grid's.
uint64_t MemoryOf(GridSize grid, const TilePlan& plan) {
    if (!plan.tileSize) {
        return RunArrayBytes(grid);
    }
    // A tile carries a one-sample apron on each side, so a tile size of 1024 gives 1026 samples a
    // side, capped at the grid's width and depth.
    const int32_t side = *plan.tileSize + 2;
    return RunArrayBytes({std::min(side, grid.width), std::min(side, grid.depth)});
}

// The same precedence as a run's scale: --scale, else the georeferenced true scale, else the
// default for the grid and sample type; --z-factor multiplies Y alone.
host::Float3 ScaleOf(const InfoRequest& request, GridSize grid, bool floats,
                     const std::optional<Georeference>& geo) {
    std::optional<host::Float3> scale = request.scale;
    if (!scale && geo) {
        scale = TrueScale(*geo);
    }
    host::Float3 result = scale.value_or(DefaultScale(grid, floats));
    if (request.zFactor) {
        result.y *= *request.zFactor;
    }
    return result;
}

void Report(const InfoRequest& request) {
    std::unique_ptr<HeightmapReader> reader;
    std::optional<Georeference> geo;
    // Only GDAL formats can carry a georeference; other files take --size and get their scale from
    // --scale or the default.
    if (ReadsThroughGdal(request.input)) {
        auto raster = GdalRaster::Open(request.input, request.raster);
        geo = raster->georeference();
        reader = std::move(raster);
    } else {
        reader = HeightmapReader::Open(request.input, request.size);
    }
    const GridSize grid = reader->size();
    const host::Float3 scale = ScaleOf(request, grid, reader->storesFloats(), geo);
    const TilePlan tiles = PlanTiles(grid, request.tileSize);
    const uint64_t memory = MemoryOf(grid, tiles);
    const HeightStats stats = ReadStats(*reader);
    // anyHeight is false when every sample is nodata; the range then prints as none or null
    // instead of the infinities.
    const bool anyHeight = stats.noData < grid.samples();
    // The vertical unit follows the range only when the georeference names one.
    const std::string unit = geo && !geo->verticalUnit.empty() ? " " + geo->verticalUnit : "";

    if (request.json) {
        using nlohmann::json;
        // Absent values become JSON null instead of missing keys, so every key appears in every
        // report; metres appear only when metresX is positive.
        json out = {
            {"input", request.input},
            {"format", reader->formatName()},
            {"size", {grid.width, grid.depth}},
            {"crs", geo ? json(CrsName(*geo)) : json(nullptr)},
            {"epsg", geo && geo->epsg ? json(*geo->epsg) : json(nullptr)},
            {"cell_size", geo ? json({geo->cellX, geo->cellZ}) : json(nullptr)},
            {"cell_size_metres",
             geo && geo->metresX > 0 ? json({geo->metresX, geo->metresZ}) : json(nullptr)},
            {"height_range", anyHeight ? json({stats.low, stats.high}) : json(nullptr)},
            {"nodata_samples", stats.noData},
            {"scale", {scale.x, scale.y, scale.z}},
            {"tiles_needed", tiles.needed},
            {"tile_size", tiles.tileSize ? json(*tiles.tileSize) : json(nullptr)},
            {"tiles", {tiles.columns, tiles.rows}},
            {"memory_bytes", memory},
        };
        std::printf("%s\n", out.dump(2).c_str());
        return;
    }
    std::printf("%s (%s)\n", request.input.c_str(), reader->formatName().c_str());
    std::printf("  size        %s samples\n", FormatGridSize(grid).c_str());
    std::printf("  CRS         %s\n", geo ? CrsName(*geo).c_str() : "none (not georeferenced)");
    if (geo) {
        std::printf("  cell size   %s",
                    Format("%.10g x %.10g CRS units", geo->cellX, geo->cellZ).c_str());
        // A metresX that is not positive means the metre size of a cell is unknown.
        std::printf("%s\n", geo->metresX > 0
                                ? Format(", %.6g x %.6g m", geo->metresX, geo->metresZ).c_str()
                                : " (metres unknown)");
    }
    // The nodata share is taken over all samples, so 250 of 10000 prints 2.5 %.
    std::printf("  heights     %s%s, %lld nodata samples (%.3g %%)\n",
                anyHeight ? Format("%.10g to %.10g", stats.low, stats.high).c_str() : "none",
                unit.c_str(), static_cast<long long>(stats.noData),
                100.0 * double(stats.noData) / double(grid.samples()));
    std::printf("  scale       %s%s\n", Format("%.9g,%.9g,", scale.x, scale.y).c_str(),
                Format("%.9g", scale.z).c_str());
    if (!tiles.tileSize) {
        std::printf("  tiles       none: one run meshes it\n");
    } else {
        // The suggestion text appears only when the grid needed tiles and no --tile-size was
        // given.
        std::printf("  tiles       %s--tile-size %d: %d x %d tiles\n",
                    tiles.needed && !request.tileSize ? "too large for one run; suggested " : "",
                    *tiles.tileSize, tiles.columns, tiles.rows);
    }
    // Decimal megabytes, counted per tile when a tile size is set.
    std::printf("  memory      about %.1f MB of mesh arrays%s\n", double(memory) / 1e6,
                tiles.tileSize ? " per tile" : "");
}

// raw must hold four strings: --window, --bounds, --size and --scale are kept as text here for
// ParseInto to parse once CLI parsing is done.
void AddInfoOptions(CLI::App& app, InfoRequest& request, std::vector<std::string>& raw) {
    app.add_option("INPUT", request.input, "Heightmap to describe")->required();
    app.add_option("--band", request.raster.band, "Band of a GDAL raster (default 1)");
    app.add_option("--window", raw[0], "Only this region, in pixels")->type_name("X,Z,W,D");
    app.add_option("--bounds", raw[1], "Only this region, in the raster's CRS")
        ->type_name("MINX,MINY,MAXX,MAXY");
    app.add_option("--bounds-srs", request.raster.boundsCrs, "CRS of --bounds")->type_name("CRS");
    app.add_option("--size", raw[2], "Grid of a headerless .r16/.r32/.f32 INPUT")->type_name("WxD");
    app.add_option("--scale", raw[3], "The --scale the run would get")->type_name("X,Y,Z");
    app.add_option("--z-factor", request.zFactor, "The --z-factor the run would get");
    app.add_option("--tile-size", request.tileSize, "The --tile-size the run would get");
    app.add_flag("--json", request.json, "Print the report as JSON");
}

// Empty text means the option was not given, and leaves into unchanged. Text that does not parse
// throws a ValidationError, which is caught with the other parse errors.
template <typename T>
void ParseInto(const std::string& text, std::optional<T>& into, std::optional<T> parsed,
               const char* option) {
    if (text.empty()) {
        return;
    }
    if (!parsed) {
        throw CLI::ValidationError(std::string(option) + ": malformed value '" + text + "'");
    }
    into = parsed;
}

}  // namespace

int RunInfoCommand(int argc, const char* const* argv) {
    CLI::App app(
        "gridmesh info: what a run on INPUT would do: its size, CRS, cell size in\n"
        "metres, height range, nodata samples, scale, tiles and memory.",
        "gridmesh info");
    InfoRequest request;
    std::vector<std::string> raw(4);
    AddInfoOptions(app, request, raw);
    try {
        // CLI11 takes the first element as the program's name, so skipping one gives that role to
        // the element after the program's own.
        app.parse(argc - 1, argv + 1);
        ParseInto(raw[0], request.raster.window, ParseWindow(raw[0]), "--window");
        ParseInto(raw[1], request.raster.bounds, ParseBounds(raw[1]), "--bounds");
        ParseInto(raw[2], request.size, ParseGridSize(raw[2]), "--size");
        ParseInto(raw[3], request.scale, ParseScale(raw[3]), "--scale");
        // A tile size outside 2 to kMaxTileSize is rejected as a usage error before anything is
        // opened.
        if (request.tileSize && (*request.tileSize < 2 || *request.tileSize > kMaxTileSize)) {
            throw CLI::ValidationError("--tile-size: expects 2 to " + std::to_string(kMaxTileSize));
        }
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::ParseError& error) {
        std::cerr << "gridmesh: error: " << OneLine(error.what()) << "\n"
                  << "Run 'gridmesh info --help' for usage.\n";
        return kExitUsage;
    }
    try {
        Report(request);
        return kExitOk;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "gridmesh: error: %s\n", OneLine(error.what()).c_str());
        return kExitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "gridmesh: error: %s\n", OneLine(error.what()).c_str());
        return kExitFailure;
    }
}

}  // namespace gridmesh::tool
