#include "tools/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "tools/file_name.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/terrain_image.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

constexpr const char* kDescription =
    "gridmesh: turn a heightmap into a mesh file and, optionally, a normal map.\n"
    "Each grid sample becomes a vertex with a position, a normal and a texture\n"
    "coordinate; each grid cell becomes two triangles unless it is a hole.\n";

constexpr const char* kFooter =
    "\nInput formats (INPUT):\n"
    "  PNG, PGM     grey 8- or 16-bit (PGM: binary P5 or text P2); pixel values\n"
    "               map to heights in [0, 1]. Colour or alpha is refused.\n"
    "               A PNG with a georeference GDAL finds (.aux.xml, world file)\n"
    "               is read through GDAL: heights as stored. Web-map elevation\n"
    "               tiles (RGB): --encoding terrain-rgb or terrarium, in metres.\n"
    "  .r16         headerless little-endian unsigned 16-bit samples, needs --size\n"
    "  .r32, .f32   headerless float32 samples used as stored, needs --size\n"
    "  (none)       a built-in 513x513 fractal terrain\n"
    "  anything else GDAL reads (GeoTIFF, .hgt, ASCII/binary grids, .img, VRT...):\n"
    "               heights as stored; nodata and NaN become holes (filled for\n"
    "               the normals); georeferenced rasters get true scale: x and z\n"
    "               in metres per cell, heights as stored. Several INPUTs are\n"
    "               mosaicked into one (same coordinate system and bands)\n"
    "\nAxes: x east (columns), y up, z south (rows); the first sample is at the\n"
    "origin. The normal map is written in the opengl convention unless\n"
    "--normal-map-convention says otherwise.\n"
    "\nWhich normal map for which use: --normal-map is relative to flat ground,\n"
    "right for a flat carrier or a terrain shader; the tangent-space texture\n"
    "--max-error embeds in a .glb or .gltf is relative to the simplified mesh,\n"
    "right for glTF viewers and engines drawing that mesh.\n"
    "\nOutput formats, by the extension of OUTPUT:\n"
    "  .glb  glTF 2.0 binary    .ply  binary PLY    .obj  Wavefront OBJ\n"
    "  .gltf glTF 2.0 JSON, with its buffer in a .bin file of the same name\n"
    "  .stl  binary STL         .3mf  3MF package: for slicers, z up, in millimetres\n"
    "        (x east, y north; a mesh unit is a millimetre unless --print-size)\n"
    "\nExamples:\n"
    "  gridmesh -o terrain.glb --normal-map terrain-normals.png\n"
    "  gridmesh dem.png -o dem.ply --scale 1,300,1 --holes-below 0.001\n"
    "  gridmesh dem.r16 --size 1025x1025 -o dem.obj --holes mask.png\n"
    "  gridmesh dem.tif -o dem.glb --hillshade shade.png --z-factor 2\n"
    "  gridmesh dem.tif -o dem.glb --max-error 0.5   (normal texture embedded)\n"
    "  gridmesh dem.tif -o dem.3mf --print-size 150 --base 5 --z-factor 2\n"
    "  gridmesh dem.tif -o dem.glb --hillshade shade.tif --slope slope.tif\n"
    "  gridmesh dem.tif -o part.glb --bounds 6.85,45.8,6.9,45.85 --bounds-srs EPSG:4326\n"
    "  gridmesh info dem.tif\n"
    "\nExit status: 0 done, 1 bad input file or output failure, 2 bad command line.\n";

// The synopsis written out: CLI11's own puts every option under [OPTIONS].
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return "Usage: gridmesh [INPUT...] -o OUTPUT [--normal-map PNG] [--scale X,Y,Z]\n"
               "                [--holes MASK | --holes-below H] [--threads N] [--batch N]\n"
               "                [--size WxD] [--band N] [--window X,Z,W,D | --bounds "
               "MINX,MINY,MAXX,MAXY]\n"
               "                [--bounds-srs CRS] [--z-factor F] [--encoding NAME]\n"
               "                [--hillshade PNG|TIF] [--sun AZ,ALT] [--multidirectional]\n"
               "                [--slope PNG|TIF]\n"
               "                [--normal-map-convention NAME] [--max-error E] [--max-triangles "
               "N]\n"
               "                [--normal-texture-size WxD]\n"
               "                [--base H] [--print-size MM] [--compress] [--format NAME] "
               "[--quiet]\n"
               "                [--verbose] [--version]\n"
               "       gridmesh [INPUT] --tile-size N -o FOLDER [--tiles C0-C1,R0-R1] [--resume] "
               "...\n"
               "       gridmesh tileset FOLDER\n"
               "       gridmesh info INPUT [--band N] [--window ... | --bounds ...] [--json]\n";
    }
};

bool ParseFloat(std::string_view text, float& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Formats --format may name. A .gltf needs its name for the .bin beside it,
// so it comes only from the extension.
const std::map<std::string, MeshFormat> kFormatNames = {{"glb", MeshFormat::Glb},
                                                        {"ply", MeshFormat::Ply},
                                                        {"obj", MeshFormat::Obj},
                                                        {"stl", MeshFormat::Stl},
                                                        {"3mf", MeshFormat::ThreeMf}};

// One of `names`, any case, turned into its value's number for CLI11 to
// convert to the enum; the message lists the names.
template <typename Enum>
CLI::Validator NameIn(const std::map<std::string, Enum>& names, const std::string& list) {
    return CLI::Validator(
        [&names, list](std::string& text) -> std::string {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            const auto found = names.find(lower);
            if (found == names.end()) {
                return "expects " + list + ", got '" + text + "'";
            }
            text = std::to_string(int(found->second));
            return "";
        },
        "");
}

const CLI::Validator kPngPath(
    [](std::string& path) -> std::string {
        return HasExtension(path, ".png") ? "" : "must end in .png: " + path;
    },
    "");

const CLI::Validator kImagePath(
    [](std::string& path) -> std::string {
        return HasExtension(path, ".png") || HasExtension(path, ".tif") ||
                       HasExtension(path, ".tiff")
                   ? ""
                   : "must end in .png, .tif or .tiff: " + path;
    },
    "");

// A whole number in [low, high], checked on the text before CLI11 converts
// it, so "-1", "1.5" and "1e3" all get the same short message.
CLI::Validator WholeNumberIn(int64_t low, int64_t high) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            int64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size() && value >= low &&
                value <= high) {
                return "";
            }
            return "expects a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", got '" + text + "'";
        },
        "");
}

const CLI::Validator kScaleText(
    [](std::string& text) -> std::string {
        auto scale = ParseScale(text);
        if (!scale) {
            return "expects three numbers X,Y,Z such as 1,64,1, got '" + text + "'";
        }
        if (!(scale->x > 0.0f && scale->z > 0.0f)) {
            return "X and Z must be above 0, got '" + text + "'";
        }
        return "";
    },
    "");

const CLI::Validator kSizeText(
    [](std::string& text) -> std::string {
        return ParseGridSize(text)
                   ? ""
                   : "expects WxD with positive numbers, such as 1025x1025, got '" + text + "'";
    },
    "");

const CLI::Validator kFiniteNumber(
    [](std::string& text) -> std::string {
        float value;
        return ParseFloat(text, value) ? "" : "expects a finite number, got '" + text + "'";
    },
    "");

constexpr int64_t kMaxThreads = 1024;

const CLI::Validator kWindowText(
    [](std::string& text) -> std::string {
        return ParseWindow(text)
                   ? ""
                   : "expects X,Z,W,D in whole pixels with W and D above 0, got '" + text + "'";
    },
    "");

const CLI::Validator kBoundsText(
    [](std::string& text) -> std::string {
        return ParseBounds(text)
                   ? ""
                   : "expects MINX,MINY,MAXX,MAXY with each minimum below its maximum, got '" +
                         text + "'";
    },
    "");

const CLI::Validator kPositiveNumber(
    [](std::string& text) -> std::string {
        float value;
        return ParseFloat(text, value) && value > 0.0f
                   ? ""
                   : "expects a number above 0, got '" + text + "'";
    },
    "");

// Splits "a,b,c" into exactly `count` fields; nullopt otherwise.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view text, size_t count) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = text.find(',');
        fields.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (fields.size() != count) {
        return std::nullopt;
    }
    return fields;
}

const CLI::Validator kSunText(
    [](std::string& text) -> std::string {
        return ParseSun(text)
                   ? ""
                   : "expects AZIMUTH,ALTITUDE in degrees with ALTITUDE from 0 to 90, got '" +
                         text + "'";
    },
    "");

const CLI::Validator kConventionText(
    [](std::string& text) -> std::string {
        return ParseNormalMapConvention(text)
                   ? ""
                   : "expects opengl, directx or world-y-up, got '" + text + "'";
    },
    "");

// A finite number of at least `low` (above it when `strict`).
CLI::Validator FiniteNumberFrom(float low, bool strict) {
    const std::string rule = strict ? "above " : "of at least ";
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            float value;
            const bool ok = ParseFloat(text, value) && (strict ? value > low : value >= low);
            return ok ? ""
                      : "expects a finite number " + rule +
                            (low == 0.0f ? "0" : std::to_string(low)) + ", got '" + text + "'";
        },
        "");
}

const std::map<std::string, HeightEncoding> kEncodingNames = {
    {"grey", HeightEncoding::Grey},
    {"terrain-rgb", HeightEncoding::TerrainRgb},
    {"terrarium", HeightEncoding::Terrarium}};

struct RawArguments {
    std::vector<std::string> inputs;
    std::string scale, size, holesBelow, window, bounds, zFactor, sun, convention, tiles, maxError,
        base, textureSize, printSize;
    int64_t maxTriangles = 0;
};

void AddImageOptions(CLI::App& app, Options& options, RawArguments& raw) {
    app.add_option("--normal-map-convention", raw.convention,
                   "Layout of --normal-map: opengl (default; relative to flat ground,\n"
                   "R east, G north, B up, glTF's channel layout), directx\n"
                   "(G south) or world-y-up (R x, G y, B z of the mesh's normal)")
        ->type_name("NAME")
        ->check(kConventionText);
    app.add_option("--normal-texture-size", raw.textureSize,
                   "Texels of the normal texture --max-error embeds in a .glb or\n"
                   ".gltf (default: one per grid sample)")
        ->type_name("WxD")
        ->check(kSizeText);
    app.add_option("--hillshade", options.hillshade,
                   "Also write a hillshade, one grey pixel per sample, as gdaldem\n"
                   "hillshade -compute_edges does: .png (transparent at holes, with a\n"
                   ".pgw world file and .aux.xml CRS when georeferenced) or .tif\n"
                   "(GeoTIFF, nodata 0 at holes)")
        ->type_name("FILE")
        ->check(kImagePath);
    app.add_option("--sun", raw.sun, "Sun of --hillshade in degrees (default 315,45: north-west)")
        ->type_name("AZIMUTH,ALTITUDE")
        ->check(kSunText);
    app.add_flag("--multidirectional", options.multidirectional,
                 "Light --hillshade from 225, 270, 315 and 360 degrees at the\n"
                 "--sun's altitude, as gdaldem hillshade -multidirectional does");
    app.add_option("--slope", options.slope,
                   "Also write the slope in degrees, as gdaldem slope -compute_edges:\n"
                   ".tif (Float32 GeoTIFF, nodata -9999) or .png (whole degrees,\n"
                   "0-90, transparent at holes)")
        ->type_name("FILE")
        ->check(kImagePath);
}

void AddRasterOptions(CLI::App& app, Options& options, RawArguments& raw) {
    app.add_option("--band", options.raster.band, "Band of a GDAL raster to read (default 1)")
        ->type_name("N")
        ->check(WholeNumberIn(1, std::numeric_limits<int32_t>::max()));
    auto* window = app.add_option("--window", raw.window,
                                  "Read only this region of a GDAL raster: first column and\n"
                                  "row, width and depth, in pixels")
                       ->type_name("X,Z,W,D")
                       ->check(kWindowText);
    auto* bounds = app.add_option("--bounds", raw.bounds,
                                  "Read only this region of a georeferenced raster, in its\n"
                                  "coordinate system: the pixels gdal_translate -projwin takes")
                       ->type_name("MINX,MINY,MAXX,MAXY")
                       ->check(kBoundsText);
    window->excludes(bounds);
    app.add_option("--bounds-srs", options.raster.boundsCrs,
                   "Coordinate system of --bounds when not the raster's, e.g.\n"
                   "EPSG:4326 for longitude and latitude; the box is transformed\n"
                   "and the pixels it covers selected")
        ->type_name("CRS")
        ->needs(bounds);
    app.add_option("--z-factor", raw.zFactor, "Exaggerate heights by F (after the scale)")
        ->type_name("F")
        ->check(kPositiveNumber);
    app.add_flag("--verbose", options.verbose, "Also print GDAL's warnings");
    app.set_version_flag("--version", "gridmesh " GRIDMESH_VERSION);
}

const CLI::Validator kTileRangeText(
    [](std::string& text) -> std::string {
        return ParseTileRange(text)
                   ? ""
                   : "expects C0-C1,R0-R1 (tile columns, then rows), got '" + text + "'";
    },
    "");

void AddTileOptions(CLI::App& app, Options& options, RawArguments& raw) {
    app.add_option("--tile-size", options.tileSize,
                   "Mesh in tiles of N x N samples, sharing their border samples:\n"
                   "-o then names a folder for tiles/COL_ROW.glb and tileset.json")
        ->type_name("N")
        ->check(WholeNumberIn(2, kMaxTileSize));
    app.add_option("--tiles", raw.tiles,
                   "Mesh only these tiles (inclusive); then no tileset.json:\n"
                   "run 'gridmesh tileset FOLDER' once every tile is done")
        ->type_name("C0-C1,R0-R1")
        ->check(kTileRangeText);
    app.add_flag(
        "--resume", options.resume,
        "Keep the tiles already done in the folder (a whole GLB\nand every image asked for)");
}

void CheckTileCombinations(const CLI::App& app, const Options& options) {
    if (!options.tileSize) {
        if (app.count("--tiles") > 0 || options.resume) {
            throw CLI::ValidationError("--tiles and --resume apply to tiled runs (--tile-size N)");
        }
        if (!options.format && !MeshFormatForPath(options.output)) {
            throw CLI::ValidationError(
                "--output: must end in .glb/.gltf/.ply/.obj/.stl/.3mf, or use --format: " +
                options.output);
        }
        if (options.compress && OutputFormat(options) != MeshFormat::Glb) {
            throw CLI::ValidationError("--compress applies only to .glb output");
        }
        if (options.printSize && !IsPrintFormat(OutputFormat(options))) {
            throw CLI::ValidationError("--print-size applies only to .stl and .3mf output");
        }
        return;
    }
    // An empty path (an unset shell variable) must not mean the current folder.
    if (options.output.empty()) {
        throw CLI::ValidationError("--output is an empty path; name the folder for the tiles");
    }
    if (!options.holesMask.empty()) {
        throw CLI::ValidationError("--holes is not available with --tile-size");
    }
    if (!options.slope.empty() || ImageKindFor(options.hillshade) == ImageKind::GeoTiff) {
        throw CLI::ValidationError(
            "--slope and a GeoTIFF --hillshade are not available with --tile-size (use a PNG "
            "--hillshade: each tile gets its own, with a world file)");
    }
    const bool reshapes =
        options.maxError || options.maxTriangles || options.base || options.compress;
    if (reshapes || options.format || options.printSize) {
        throw CLI::ValidationError(
            "--max-error, --max-triangles, --base, --compress, --print-size and --format are not "
            "available with --tile-size");
    }
}

void AddOptions(CLI::App& app, Options& options, RawArguments& raw) {
    app.add_option("INPUT", raw.inputs,
                   "Heightmap to read (formats below); without it, the built-in terrain.\n"
                   "Several GDAL rasters are mosaicked into one (a virtual mosaic)")
        ->type_name("FILE");
    app.add_option("-o,--output", options.output,
                   "Mesh file to write: .glb, .gltf (+ .bin), .ply, .obj, .stl or .3mf;\n"
                   "with --tile-size, the folder to write the tiles to")
        ->type_name("FILE")
        ->required();
    app.add_option("--format", options.format,
                   "Format of OUTPUT whatever its name (glb, ply, obj, stl or 3mf), e.g.\n"
                   "to write a mesh to /dev/stdout or a pipe")
        ->type_name("NAME")
        ->transform(NameIn(kFormatNames, "glb, ply, obj, stl or 3mf"));
    app.add_option("--normal-map", options.normalMap,
                   "Also write the normals as an RGB PNG relative to flat ground\n"
                   "(RGBA, transparent at holes, when there are any; a .pgw world\n"
                   "file and .aux.xml CRS when georeferenced; with --tile-size, one\n"
                   "per tile: tiles/COL_ROW-FILE; so too --hillshade): for a flat\n"
                   "carrier or a terrain shader, not as a glTF normalTexture on the\n"
                   "mesh (see --max-error)")
        ->type_name("FILE")
        ->check(kPngPath);
    app.add_option("--scale", raw.scale,
                   "Multiply x, height and z, e.g. 1,64,1. Default: heights from integer\n"
                   "pixels rise to 1/8 of the longer side (1,64,1 for the built-in\n"
                   "terrain); float heights are kept as they are (1,1,1)")
        ->type_name("X,Y,Z")
        ->check(kScaleText);
    auto* holes = app.add_option("--holes", options.holesMask,
                                 "Grey mask (PNG or PGM), non-zero = keep the cell: one pixel\n"
                                 "per cell, (W-1)x(D-1), or per sample, WxD (a cell is kept\n"
                                 "when its four corners are)")
                      ->type_name("MASK");
    auto* holesBelow = app.add_option("--holes-below", raw.holesBelow,
                                      "Leave out cells with a corner height below H (nodata),\n"
                                      "compared with heights before --scale")
                           ->type_name("H")
                           ->check(kFiniteNumber);
    holes->excludes(holesBelow);
    app.add_option("--threads", options.threads, "Worker threads (default 0: one per core)")
        ->type_name("N")
        ->check(WholeNumberIn(0, kMaxThreads));
    app.add_option("--batch", options.batch,
                   "Samples per range a worker takes (default 0: automatic)")
        ->type_name("N")
        ->check(WholeNumberIn(0, std::numeric_limits<int32_t>::max()));
    app.add_option("--size", raw.size, "Grid of a headerless .r16/.r32/.f32 INPUT, e.g. 1025x1025")
        ->type_name("WxD")
        ->check(kSizeText);
    app.add_option("--encoding", options.encoding,
                   "How a PNG INPUT holds heights: grey (default; values map to [0, 1]),\n"
                   "terrain-rgb (-10000 + (R*65536 + G*256 + B) * 0.1 metres) or\n"
                   "terrarium (R*256 + G + B/256 - 32768 metres)")
        ->type_name("NAME")
        ->transform(NameIn(kEncodingNames, "grey, terrain-rgb or terrarium"));
    app.add_option("--max-error", raw.maxError,
                   "Simplify: fewest triangles found with every grid sample within E\n"
                   "of the mesh vertically (height units after --scale). A .glb or\n"
                   ".gltf then embeds the full grid's normals as a tangent-space\n"
                   "normalTexture with TANGENT, so glTF viewers and engines shade\n"
                   "it like the full grid (not with --compress or --base)")
        ->type_name("E")
        ->check(FiniteNumberFrom(0.0f, false));
    app.add_option("--max-triangles", raw.maxTriangles,
                   "Simplify: the most accurate mesh found within N triangles")
        ->type_name("N")
        ->check(WholeNumberIn(2, std::numeric_limits<int32_t>::max()));
    app.add_option("--base", raw.base,
                   "Close the surface into a solid: walls down to H below the lowest\n"
                   "sample and a flat bottom (for 3D printing, e.g. with -o model.stl).\n"
                   "H is in mesh units, for .stl and .3mf in millimetres of the print")
        ->type_name("H")
        ->check(FiniteNumberFrom(0.0f, true));
    app.add_option("--print-size", raw.printSize,
                   ".stl and .3mf: scale the model so the longer side of its footprint\n"
                   "is MM millimetres, heights in the same proportion (times --z-factor);\n"
                   "the summary gives the scale. Default: a mesh unit is a millimetre")
        ->type_name("MM")
        ->check(kPositiveNumber);
    app.add_flag("--compress", options.compress,
                 "GLB only: quantised attributes in meshoptimizer-compressed buffers\n"
                 "(KHR_mesh_quantization, EXT_meshopt_compression; loaders must support both)");
    app.add_flag("-q,--quiet", options.quiet, "Print nothing but errors");
    AddRasterOptions(app, options, raw);
    AddImageOptions(app, options, raw);
    AddTileOptions(app, options, raw);
}

// --normal-texture-size sizes a texture only a plain glTF simplified to
// --max-error gets.
void CheckNormalTextureCombinations(const Options& options) {
    if (!options.normalTextureSize) {
        return;
    }
    if (options.compress || options.base) {
        throw CLI::ValidationError(
            "--normal-texture-size: --compress and --base GLBs carry no normal texture");
    }
    const bool gltf = !options.tileSize && (OutputFormat(options) == MeshFormat::Glb ||
                                            OutputFormat(options) == MeshFormat::Gltf);
    if (!options.maxError || !gltf) {
        throw CLI::ValidationError(
            "--normal-texture-size applies only with --max-error and .glb or .gltf output");
    }
}

// Rules that join several options; CLI11 reports them like its own errors.
// Several inputs are one mosaic of GDAL rasters.
void CheckMosaic(const Options& options) {
    if (options.mosaic.empty()) {
        return;
    }
    for (const std::string& input : options.mosaic) {
        if (!ReadsThroughGdal(input)) {
            throw CLI::ValidationError("only GDAL rasters are mosaicked: " + input +
                                       " is a PNG, PGM or raw heightmap");
        }
    }
    if (options.encoding != HeightEncoding::Grey) {
        throw CLI::ValidationError("--encoding applies to a single PNG INPUT");
    }
}

void CheckCombinations(const CLI::App& app, const Options& options,
                       const std::vector<std::string>& inputs) {
    // An empty path (say, an unset shell variable) must not mean "no input".
    for (const std::string& input : inputs) {
        if (input.empty()) {
            throw CLI::ValidationError(
                "INPUT is an empty path; leave it out for the built-in terrain");
        }
    }
    CheckMosaic(options);
    const bool raw = IsRawHeightPath(options.input);
    if (raw && !options.size) {
        throw CLI::ValidationError(options.input +
                                   " is headerless: give its grid size with --size WxD");
    }
    if (!raw && options.size) {
        throw CLI::ValidationError("--size applies only to headerless .r16, .r32 or .f32 input");
    }
    if (!options.holesMask.empty() && IsRawHeightPath(options.holesMask)) {
        throw CLI::ValidationError("--holes needs a PNG or PGM mask image");
    }
    const bool cuts = app.count("--band") > 0 || options.raster.window || options.raster.bounds;
    if (cuts && !ReadsThroughGdal(options.input)) {
        throw CLI::ValidationError(
            "--band, --window and --bounds apply to rasters read through GDAL "
            "(GeoTIFF, .hgt, ASCII grids...), not to PNG, PGM, raw or built-in heights");
    }
    CheckTileCombinations(app, options);
    CheckNormalTextureCombinations(options);
}

// An option's number, checked by its validator; nullopt when not given.
std::optional<float> GivenFloat(const std::string& text) {
    float value = 0.0f;
    if (text.empty() || !ParseFloat(text, value)) {
        return std::nullopt;
    }
    return value;
}

void FillParsedValues(const RawArguments& raw, Options& options) {
    if (!raw.inputs.empty()) {
        options.input = raw.inputs.front();
    }
    if (raw.inputs.size() > 1) {
        options.mosaic = raw.inputs;
    }
    if (!raw.scale.empty()) {
        options.scale = ParseScale(raw.scale);
    }
    if (!raw.size.empty()) {
        options.size = ParseGridSize(raw.size);
    }
    if (!raw.textureSize.empty()) {
        options.normalTextureSize = ParseGridSize(raw.textureSize);
    }
    options.holesBelow = GivenFloat(raw.holesBelow);
    if (!raw.sun.empty()) {
        options.sun = *ParseSun(raw.sun);
    }
    if (!raw.convention.empty()) {
        options.normalMapConvention = *ParseNormalMapConvention(raw.convention);
    }
    if (!raw.tiles.empty()) {
        options.tiles = ParseTileRange(raw.tiles);
    }
    if (!raw.window.empty()) {
        options.raster.window = ParseWindow(raw.window);
    }
    if (!raw.bounds.empty()) {
        options.raster.bounds = ParseBounds(raw.bounds);
    }
    options.zFactor = GivenFloat(raw.zFactor);
    if (const auto limit = GivenFloat(raw.maxError)) {
        options.maxError = *limit;
    }
    if (raw.maxTriangles > 0) {
        options.maxTriangles = raw.maxTriangles;
    }
    options.base = GivenFloat(raw.base);
    options.printSize = GivenFloat(raw.printSize);
}

}  // namespace

MeshFormat OutputFormat(const Options& options) {
    return options.format ? *options.format : *MeshFormatForPath(options.output);
}

ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err) {
    CLI::App app(kDescription, "gridmesh");
    app.footer(kFooter);
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(26);
    app.formatter(formatter);
    Options options;
    RawArguments raw;
    AddOptions(app, options, raw);
    try {
        app.parse(argc, argv);
        FillParsedValues(raw, options);
        CheckCombinations(app, options, raw.inputs);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return {std::nullopt, kExitOk};
    } catch (const CLI::CallForVersion&) {
        out << app.version() << "\n";
        return {std::nullopt, kExitOk};
    } catch (const CLI::ParseError& error) {
        err << "gridmesh: error: " << OneLine(error.what()) << "\n"
            << "Run 'gridmesh --help' for usage.\n";
        return {std::nullopt, kExitUsage};
    }
    return {std::move(options), kExitOk};
}

std::optional<PixelWindow> ParseWindow(const std::string& text) {
    const auto fields = SplitFields(text, 4);
    if (!fields) {
        return std::nullopt;
    }
    int32_t values[4];
    for (size_t k = 0; k < 4; ++k) {
        const std::string_view field = (*fields)[k];
        const auto [end, error] =
            std::from_chars(field.data(), field.data() + field.size(), values[k]);
        if (error != std::errc() || end != field.data() + field.size() ||
            values[k] < (k < 2 ? 0 : 1)) {
            return std::nullopt;
        }
    }
    return PixelWindow{values[0], values[1], values[2], values[3]};
}

std::optional<std::array<double, 4>> ParseBounds(const std::string& text) {
    const auto fields = SplitFields(text, 4);
    if (!fields) {
        return std::nullopt;
    }
    std::array<double, 4> values{};
    for (size_t k = 0; k < 4; ++k) {
        const std::string_view field = (*fields)[k];
        const auto [end, error] =
            std::from_chars(field.data(), field.data() + field.size(), values[k]);
        if (error != std::errc() || end != field.data() + field.size() ||
            !std::isfinite(values[k])) {
            return std::nullopt;
        }
    }
    if (!(values[0] < values[2] && values[1] < values[3])) {
        return std::nullopt;
    }
    return values;
}

std::optional<Sun> ParseSun(const std::string& text) {
    const auto fields = SplitFields(text, 2);
    float azimuth = 0, altitude = 0;
    if (!fields || !ParseFloat((*fields)[0], azimuth) || !ParseFloat((*fields)[1], altitude)) {
        return std::nullopt;
    }
    if (!(altitude >= 0.0f && altitude <= 90.0f)) {
        return std::nullopt;
    }
    return Sun{azimuth, altitude};
}

std::optional<host::Float3> ParseScale(const std::string& text) {
    float values[3];
    std::string_view rest = text;
    for (int k = 0; k < 3; ++k) {
        const auto comma = rest.find(',');
        const bool last = k == 2;
        if (last != (comma == std::string_view::npos)) {
            return std::nullopt;
        }
        if (!ParseFloat(rest.substr(0, comma), values[k])) {
            return std::nullopt;
        }
        if (!last) {
            rest.remove_prefix(comma + 1);
        }
    }
    return host::Float3{values[0], values[1], values[2]};
}

host::Float3 DefaultScale(GridSize grid, bool heightsAreFloats) {
    if (heightsAreFloats) {
        return {1.0f, 1.0f, 1.0f};
    }
    const int32_t longer = std::max(grid.width, grid.depth) - 1;
    return {1.0f, float(longer) / 8.0f, 1.0f};
}

}  // namespace gridmesh::tool
