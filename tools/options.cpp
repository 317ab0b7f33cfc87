/*
 * Turns the command line into Options from one table of option declarations. AddDeclared registers
 * each declaration with CLI11, whose callbacks hand the value to that declaration's parse, and the
 * same table yields the --help synopsis. Each parse returns an empty string on success or the
 * reason it refused, and ApplyValue throws that reason as a CLI::ValidationError naming the
 * option. ParseCommandLine runs CLI11's parse, then FinishInputs, which settles input and mosaic
 * from the INPUT paths, then CheckCombinations, whose rules read that result, so this order
 * matters. Help, version and every parse error end in an exit code instead of Options.
 */
#include "tools/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/inputs/heightmap_reader.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/terrain_image.h"

namespace gridmesh::tool {
namespace {

// Shown by CLI11 at the top of --help.
constexpr const char* kDescription =
    "gridmesh: turn a heightmap into a mesh file and, optionally, a normal map.\n"
    "Each grid sample becomes a vertex with a position, a normal and a texture\n"
    "coordinate; each grid cell becomes two triangles unless it is a hole.\n";

// Plain text shown after the option list. It is written by hand, so nothing in the declarations
// below keeps it in step with them.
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

// True only when the whole text is one finite float: '1.5x' stops early, an empty text or '1e50'
// sets an error, and 'inf' or 'nan' parse but fail isfinite.
bool ParseFloat(std::string_view text, float& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Splits "a,b,c" into exactly `count` fields; nullopt otherwise.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view text, size_t count) {
    // Every comma ends a field, so '' gives one empty field, 'a,,b' gives three and 'a,' gives two
    // ending in an empty one. The fields are views into `text`, which must outlive them.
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

// What an option's parse returns: empty when the value was taken, else why
// not (CLI11 puts the option's name in front).
using ParseError = std::string;

ParseError Expects(const std::string& what, const std::string& text) {
    return "expects " + what + ", got '" + text + "'";
}

// Parses `text` into `value` (through `parse`, a nullopt meaning malformed),
// or says what was expected.
template <typename Value, typename Parsed>
ParseError ParseInto(Parsed parsed, Value& value, const std::string& what,
                     const std::string& text) {
    // `value` is left as it was when `parsed` is empty.
    if (!parsed) {
        return Expects(what, text);
    }
    value = *parsed;
    return "";
}

// A whole number in [low, high], so "-1", "1.5" and "1e3" all get the same
// short message.
template <typename Value>
ParseError ParseWholeNumber(const std::string& text, int64_t low, int64_t high, Value& value) {
    // from_chars takes no '+', '.' or exponent, so '1.5' and '1e3' stop before the end of the text
    // and fail. '-1' parses but fails `low`, and a number beyond int64 sets an error. Because the
    // range is checked first, Value(number) only ever sees values in [low, high].
    int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < low || number > high) {
        return Expects("a whole number from " + std::to_string(low) + " to " + std::to_string(high),
                       text);
    }
    value = Value(number);
    return "";
}

// A finite float that `accept` takes, described by `what`. Every number
// option is read as a float, --max-error included, as it always was.
template <typename Value, typename Accept>
ParseError ParseNumber(const std::string& text, Accept accept, const std::string& what,
                       Value& value) {
    // Both the float parse and `accept` must pass: with AboveZero, '0' and '-2' fail while '0.25'
    // passes. `value` changes only on success.
    float number = 0.0f;
    if (!ParseFloat(text, number) || !accept(number)) {
        return Expects(what, text);
    }
    value = number;
    return "";
}

bool AnyNumber(float) { return true; }
bool AboveZero(float value) { return value > 0.0f; }
// '-0' parses as negative zero, which compares equal to 0 and so passes.
bool AtLeastZero(float value) { return value >= 0.0f; }

// One of `names`, any case.
template <typename Enum>
ParseError ParseName(const std::map<std::string, Enum>& names, const std::string& list,
                     const std::string& text, Enum& value) {
    // Each byte is lowercased through unsigned char, as std::tolower needs for bytes above 127, so
    // 'GLB' and 'Glb' both find 'glb'. The map's keys must therefore be lowercase.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const auto found = names.find(lower);
    if (found == names.end()) {
        return Expects(list, text);
    }
    value = found->second;
    return "";
}

ParseError ParseImagePath(const std::string& path, std::string& value) {
    // Only these three extensions are checked here; CheckTileCombinations later reads the kind
    // back from the same path with ImageKindFor.
    if (!HasExtension(path, ".png") && !HasExtension(path, ".tif") &&
        !HasExtension(path, ".tiff")) {
        return "must end in .png, .tif or .tiff: " + path;
    }
    value = path;
    return "";
}

ParseError ParseScaleOption(const std::string& text, Options& options) {
    // ParseScale wants exactly three finite numbers. X and Z must then be positive, while the
    // height factor Y may be zero or negative, so '1,-64,1' is taken.
    const auto scale = ParseScale(text);
    if (!scale) {
        return Expects("three numbers X,Y,Z such as 1,64,1", text);
    }
    if (!(scale->x > 0.0f && scale->z > 0.0f)) {
        return "X and Z must be above 0, got '" + text + "'";
    }
    options.scale = scale;
    return "";
}

// The keys are lowercase and are matched after ParseName folds case; the same names appear in
// --format's help and error text.
const std::map<std::string, MeshFormat> kFormatNames = {
    {"glb", MeshFormat::Glb}, {"gltf", MeshFormat::Gltf}, {"ply", MeshFormat::Ply},
    {"obj", MeshFormat::Obj}, {"stl", MeshFormat::Stl},   {"3mf", MeshFormat::ThreeMf}};

const std::map<std::string, HeightEncoding> kEncodingNames = {
    {"grey", HeightEncoding::Grey},
    {"terrain-rgb", HeightEncoding::TerrainRgb},
    {"terrarium", HeightEncoding::Terrarium}};

// The message that both --size and --normal-texture-size give for a malformed WxD.
constexpr const char* kSizeWhat = "WxD with positive numbers, such as 1025x1025";
// The upper bound for --batch, --max-triangles and --band.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// One option of the command, declared once: CLI11 parses the command line
// with it, its parse checks the value and writes it into Options, and the
// synopsis is made from it.
struct OptionDeclaration {
    const char* names;  // CLI11's: "-o,--output"
    const char* value;  // the value's name in the help; nullptr for a flag
    const char* help;
    // A capture-less lambda or a plain function, called once per value. None in this table writes
    // into `options` when it returns an error.
    ParseError (*parse)(const std::string& text, Options& options);  // a flag's text is empty
    bool required = false;
    bool repeats = false;            // takes every value given (INPUT)
    // SingleRunSynopsis pairs the declaration with the one after it, and AddOptions looks the
    // named option up by its long name, so the two must agree.
    const char* excludes = nullptr;  // the option declared next, which this one cannot join
    const char* needs = nullptr;     // an option this one needs
    bool tiled = false;              // a tiled run's: on the synopsis' tiled line
};

// Order matters here. SingleRunSynopsis pairs each `excludes` declaration with the one after it.
// The first `tiled` declaration starts the tiled synopsis line, so --tile-size must stay first
// among those.
const std::vector<OptionDeclaration> kOptionDeclarations = {
    {.names = "INPUT",
     .value = "FILE",
     .help = "Heightmap to read (formats below); without it, the built-in terrain.\n"
             "Several GDAL rasters are mosaicked into one (a virtual mosaic)",
     .parse = [](const std::string& path, Options& o) -> ParseError {
         // Every INPUT is collected here in command-line order; FinishInputs decides afterwards
         // whether they are one input or a mosaic.
         o.mosaic.push_back(path);
         return "";
     },
     .repeats = true},
    {.names = "-o,--output",
     .value = "OUTPUT",
     .help = "Mesh file to write: .glb, .gltf (+ .bin), .ply, .obj, .stl or .3mf;\n"
             "with --tile-size, the folder to write the tiles to",
     .parse = [](const std::string& path, Options& o) -> ParseError {
         o.output = path;
         return "";
     },
     .required = true},
    {.names = "--format",
     .value = "NAME",
     .help = "Format of OUTPUT whatever its name (glb, gltf, ply, obj, stl or 3mf),\n"
             "e.g. to write a mesh to /dev/stdout or a pipe (gltf: OUTPUT ends in\n"
             ".gltf, its buffer being written beside it)",
     .parse = [](const std::string& text, Options& o) -> ParseError {
         // The name is parsed into a local so that o.format, which decides OutputFormat, stays
         // unset when the name is refused.
         MeshFormat format{};
         ParseError error =
             ParseName(kFormatNames, "glb, gltf, ply, obj, stl or 3mf", text, format);
         if (error.empty()) {
             o.format = format;
         }
         return error;
     }},
    {.names = "--normal-map",
     .value = "PNG",
     .help = "Also write the normals as an RGB PNG relative to flat ground\n"
             "(RGBA, transparent at holes, when there are any; a .pgw world\n"
             "file and .aux.xml CRS when georeferenced; with --tile-size, one\n"
             "per tile: tiles/COL_ROW-FILE; so too --hillshade): for a flat\n"
             "carrier or a terrain shader, not as a glTF normalTexture on the\n"
             "mesh (see --max-error)",
     .parse = [](const std::string& path, Options& o) -> ParseError {
         if (!HasExtension(path, ".png")) {
             return "must end in .png: " + path;
         }
         o.normalMap = path;
         return "";
     }},
    {.names = "--scale",
     .value = "X,Y,Z",
     .help = "Multiply x, height and z, e.g. 1,64,1. Default: heights from integer\n"
             "pixels rise to 1/8 of the longer side (1,64,1 for the built-in\n"
             "terrain); float heights are kept as they are (1,1,1)",
     .parse = ParseScaleOption},
    {.names = "--holes",
     .value = "MASK",
     .help = "Grey mask (PNG or PGM), non-zero = keep the cell: one pixel\n"
             "per cell, (W-1)x(D-1), or per sample, WxD (a cell is kept\n"
             "when its four corners are)",
     .parse = [](const std::string& path, Options& o) -> ParseError {
         o.holesMask = path;
         return "";
     },
     .excludes = "--holes-below"},
    {.names = "--holes-below",
     .value = "H",
     .help = "Leave out cells with a corner height below H (nodata),\n"
             "compared with heights before --scale",
     .parse =
         [](const std::string& text, Options& o) {
             // Any finite number is a threshold here, negatives included.
             return ParseNumber(text, AnyNumber, "a finite number", o.holesBelow);
         }},
    {.names = "--threads",
     .value = "N",
     .help = "Worker threads (default 0: one per core)",
     .parse = [](const std::string& text,
                 Options& o) { return ParseWholeNumber(text, 0, host::kMaxThreads, o.threads); }},
    {.names = "--batch",
     .value = "N",
     .help = "Samples per range a worker takes (default 0: automatic)",
     .parse = [](const std::string& text,
                 Options& o) { return ParseWholeNumber(text, 0, kInt32Max, o.batch); }},
    {.names = "--size",
     .value = "WxD",
     .help = "Grid of a headerless .r16/.r32/.f32 INPUT, e.g. 1025x1025",
     .parse = [](const std::string& text,
                 Options& o) { return ParseInto(ParseGridSize(text), o.size, kSizeWhat, text); }},
    {.names = "--encoding",
     .value = "NAME",
     .help = "How a PNG INPUT holds heights: grey (default; values map to [0, 1]),\n"
             "terrain-rgb (-10000 + (R*65536 + G*256 + B) * 0.1 metres) or\n"
             "terrarium (R*256 + G + B/256 - 32768 metres)",
     .parse =
         [](const std::string& text, Options& o) {
             // ParseName leaves o.encoding untouched on failure; CheckMosaic later refuses any
             // encoding but grey when there are several INPUTs.
             return ParseName(kEncodingNames, "grey, terrain-rgb or terrarium", text, o.encoding);
         }},
    {.names = "--max-error",
     .value = "E",
     .help = "Simplify: fewest triangles found with every grid sample within E\n"
             "of the mesh vertically (height units after --scale). A .glb or\n"
             ".gltf then embeds the full grid's normals as a tangent-space\n"
             "normalTexture with TANGENT, so glTF viewers and engines shade\n"
             "it like the full grid (not with --compress or --base). With\n"
             "--tile-size, every tile is simplified to E on its own (no texture)",
     .parse =
         [](const std::string& text, Options& o) {
             // Zero is allowed here, unlike --base and --z-factor, which need a value above 0.
             return ParseNumber(text, AtLeastZero, "a finite number of at least 0", o.maxError);
         }},
    {.names = "--max-triangles",
     .value = "N",
     .help = "Simplify: the most accurate mesh found within N triangles",
     .parse = [](const std::string& text,
                 Options& o) { return ParseWholeNumber(text, 2, kInt32Max, o.maxTriangles); }},
    {.names = "--base",
     .value = "H",
     .help = "Close the surface into a solid: walls down to H below the lowest\n"
             "sample and a flat bottom (for 3D printing, e.g. with -o model.stl).\n"
             "H is in mesh units, for .stl and .3mf in millimetres of the print",
     .parse =
         [](const std::string& text, Options& o) {
             // Zero and negatives are refused; whether a base fits the run is checked in
             // CheckTileCombinations and CheckNormalTextureCombinations.
             return ParseNumber(text, AboveZero, "a finite number above 0", o.base);
         }},
    {.names = "--print-size",
     .value = "MM",
     .help = ".stl and .3mf: scale the model so the longer side of its footprint\n"
             "is MM millimetres, heights in the same proportion (times --z-factor);\n"
             "the summary gives the scale. Default: a mesh unit is a millimetre",
     .parse =
         [](const std::string& text, Options& o) {
             // Like --base, this refuses zero; CheckTileCombinations then limits it to single .stl
             // and .3mf runs.
             return ParseNumber(text, AboveZero, "a number above 0", o.printSize);
         }},
    {.names = "--compress",
     .value = nullptr,
     .help = "GLB only: quantised attributes in meshoptimizer-compressed buffers\n"
             "(KHR_mesh_quantization, EXT_meshopt_compression; loaders must support both)",
     .parse = [](const std::string&, Options& o) -> ParseError {
         // A flag's parse gets an empty text and only sets its switch; whether compression fits
         // the run is checked in CheckTileCombinations.
         o.compress = true;
         return "";
     }},
    {.names = "-q,--quiet",
     .value = nullptr,
     .help = "Print nothing but errors",
     .parse = [](const std::string&, Options& o) -> ParseError {
         o.quiet = true;
         return "";
     }},
    {.names = "--band",
     .value = "N",
     .help = "Band of a GDAL raster to read (default 1)",
     .parse = [](const std::string& text,
                 Options& o) { return ParseWholeNumber(text, 1, kInt32Max, o.raster.band); }},
    {.names = "--window",
     .value = "X,Z,W,D",
     .help = "Read only this region of a GDAL raster: first column and\n"
             "row, width and depth, in pixels",
     .parse =
         [](const std::string& text, Options& o) {
             // ParseWindow returns nullopt for anything malformed, so this one message covers a
             // wrong field count, negative offsets and zero sizes.
             return ParseInto(ParseWindow(text), o.raster.window,
                              "X,Z,W,D in whole pixels with W and D above 0", text);
         },
     .excludes = "--bounds"},
    {.names = "--bounds",
     .value = "MINX,MINY,MAXX,MAXY",
     .help = "Read only this region of a georeferenced raster, in its\n"
             "coordinate system: the pixels gdal_translate -projwin takes",
     .parse =
         [](const std::string& text, Options& o) {
             // Malformed text and a box whose minimum is not below its maximum both get this
             // message.
             return ParseInto(ParseBounds(text), o.raster.bounds,
                              "MINX,MINY,MAXX,MAXY with each minimum below its maximum", text);
         }},
    {.names = "--bounds-srs",
     .value = "CRS",
     .help = "Coordinate system of --bounds when not the raster's, e.g.\n"
             "EPSG:4326 for longitude and latitude; the box is transformed\n"
             "and the pixels it covers selected",
     .parse = [](const std::string& crs, Options& o) -> ParseError {
         // The text is taken as given. CLI11's needs rule, set up in AddOptions, makes
         // --bounds-srs without --bounds an error.
         o.raster.boundsCrs = crs;
         return "";
     },
     .needs = "--bounds"},
    {.names = "--z-factor",
     .value = "F",
     .help = "Exaggerate heights by F (after the scale)",
     .parse =
         [](const std::string& text, Options& o) {
             // Applies on top of the scale; zero and negatives are refused.
             return ParseNumber(text, AboveZero, "a number above 0", o.zFactor);
         }},
    {.names = "--verbose",
     .value = nullptr,
     .help = "Also print GDAL's warnings",
     .parse = [](const std::string&, Options& o) -> ParseError {
         o.verbose = true;
         return "";
     }},
    {.names = "--normal-map-convention",
     .value = "NAME",
     .help = "Layout of --normal-map: opengl (default; relative to flat ground,\n"
             "R east, G north, B up, glTF's channel layout), directx\n"
             "(G south) or world-y-up (R x, G y, B z of the mesh's normal)",
     .parse =
         [](const std::string& text, Options& o) {
             // ParseNormalMapConvention matches the three names exactly, so unlike the names
             // ParseName reads, 'OpenGL' is refused.
             return ParseInto(ParseNormalMapConvention(text), o.normalMapConvention,
                              "opengl, directx or world-y-up", text);
         }},
    {.names = "--normal-texture-size",
     .value = "WxD",
     .help = "Texels of the normal texture --max-error embeds in a .glb or\n"
             ".gltf (default: one per grid sample)",
     .parse =
         [](const std::string& text, Options& o) {
             // Only checked for form here; CheckNormalTextureCombinations decides whether the run
             // embeds a texture at all.
             return ParseInto(ParseGridSize(text), o.normalTextureSize, kSizeWhat, text);
         }},
    {.names = "--hillshade",
     .value = "PNG|TIF",
     .help = "Also write a hillshade, one grey pixel per sample, as gdaldem\n"
             "hillshade -compute_edges does: .png (transparent at holes, with a\n"
             ".pgw world file and .aux.xml CRS when georeferenced) or .tif\n"
             "(GeoTIFF, nodata 0 at holes)",
     .parse = [](const std::string& path,
                 Options& o) { return ParseImagePath(path, o.hillshade); }},
    {.names = "--sun",
     .value = "AZIMUTH,ALTITUDE",
     .help = "Sun of --hillshade in degrees (default 315,45: north-west)",
     .parse =
         [](const std::string& text, Options& o) {
             // ParseSun refuses an altitude outside 0 to 90, and this message names that range.
             return ParseInto(ParseSun(text), o.sun,
                              "AZIMUTH,ALTITUDE in degrees with ALTITUDE from 0 to 90", text);
         }},
    {.names = "--multidirectional",
     .value = nullptr,
     .help = "Light --hillshade from 225, 270, 315 and 360 degrees at the\n"
             "--sun's altitude, as gdaldem hillshade -multidirectional does",
     .parse = [](const std::string&, Options& o) -> ParseError {
         o.multidirectional = true;
         return "";
     }},
    {.names = "--slope",
     .value = "PNG|TIF",
     .help = "Also write the slope in degrees, as gdaldem slope -compute_edges:\n"
             ".tif (Float32 GeoTIFF, nodata -9999) or .png (whole degrees,\n"
             "0-90, transparent at holes)",
     .parse = [](const std::string& path, Options& o) { return ParseImagePath(path, o.slope); }},
    {.names = "--tile-size",
     .value = "N",
     .help = "Mesh in tiles of N x N samples, sharing their border samples:\n"
             "-o then names a folder for tiles/COL_ROW.glb and tileset.json",
     .parse = [](const std::string& text,
                 Options& o) { return ParseWholeNumber(text, 2, kMaxTileSize, o.tileSize); },
     .tiled = true},
    {.names = "--tiles",
     .value = "C0-C1,R0-R1",
     .help = "Mesh only these tiles (inclusive); then no tileset.json:\n"
             "run 'gridmesh tileset FOLDER' once every tile is done",
     .parse =
         [](const std::string& text, Options& o) {
             // ParseTileRange's refusal gets one message naming the expected C0-C1,R0-R1.
             return ParseInto(ParseTileRange(text), o.tiles,
                              "C0-C1,R0-R1 (tile columns, then rows)", text);
         },
     .tiled = true},
    {.names = "--resume",
     .value = nullptr,
     .help = "Keep the tiles already done in the folder (a whole GLB\nand every image asked for)",
     .parse = [](const std::string&, Options& o) -> ParseError {
         // The flag is allowed only on tiled runs, which CheckTileCombinations enforces.
         o.resume = true;
         return "";
     },
     .tiled = true},
    {.names = "--levels",
     .value = nullptr,
     .help = "Levels of detail: each 2 x 2 tiles also meshed at half the\n"
             "resolution and simplified (the budget doubling per level), up\n"
             "to one root, errors measured, skirts on every edge:\n"
             "tiles/LEVEL/COL_ROW.glb, refined by replacement",
     .parse = [](const std::string&, Options& o) -> ParseError {
         // --levels only has an effect with --tile-size. CheckTileCombinations refuses it
         // otherwise, and also refuses --normal-map and --hillshade alongside it.
         o.levels = true;
         return "";
     },
     .tiled = true},
    {.names = "--level",
     .value = "N",
     .help = "With --levels: mesh only level N (0: the root), or with\n"
             "--tiles only those of its tiles; then no tileset.json",
     .parse = [](const std::string& text,
                 Options& o) { return ParseWholeNumber(text, 0, 62, o.level); },
     .tiled = true},
    {.names = "--frame",
     .value = "globe|local",
     .help = "Where tiles' vertices are: globe (geocentric WGS 84 positions,\n"
             "for web globes; the default for a raster with a coordinate\n"
             "system and no --scale) or local (x east, y up, z south from\n"
             "the raster's first sample, for engines)",
     .parse =
         [](const std::string& text, Options& o) {
             // Matched exactly, with no case folding; any other text becomes nullopt and gets the
             // expected-values message.
             const auto frame = text == "globe"   ? std::optional(MeshFrame::Globe)
                                : text == "local" ? std::optional(MeshFrame::Local)
                                                  : std::nullopt;
             return ParseInto(frame, o.frame, "globe or local", text);
         },
     .tiled = true},
};

// The name CLI11 reports an option by: its last, longest one.
std::string LongName(const OptionDeclaration& declaration) {
    // rfind gives npos when there is no comma, and npos + 1 wraps to 0, so 'INPUT' stays whole
    // while '-o,--output' gives '--output'.
    const std::string names = declaration.names;
    return names.substr(names.rfind(',') + 1);
}

// "--threads N", "[--threads N]", "--compress"...
std::string SynopsisTerm(const OptionDeclaration& declaration) {
    // A flag has no value name, so it appears bare, such as '--compress'.
    std::string term = LongName(declaration);
    if (declaration.value) {
        term += std::string(" ") + declaration.value;
    }
    return term;
}

// Adds `term` to the synopsis, starting a continuation line past `width`.
void AppendWrapped(std::string& synopsis, const std::string& term) {
    // The current line starts after the last newline, or at 0 on the first line since npos + 1 is
    // 0. A term that would push the line past 92 columns, counting its space, starts a new line
    // indented 16 spaces, the width of 'Usage: gridmesh '.
    constexpr size_t kWidth = 92;
    constexpr const char* kIndent = "                ";
    const size_t lineStart = synopsis.rfind('\n') + 1;
    if (synopsis.size() - lineStart + 1 + term.size() > kWidth) {
        synopsis += std::string("\n") + kIndent + term;
    } else {
        synopsis += " " + term;
    }
}

// The synopsis of a single run, made from the declarations: the options a
// tiled run adds get their own line.
std::string SingleRunSynopsis() {
    std::string synopsis = "Usage: gridmesh [INPUT...] -o OUTPUT";
    std::string pending;  // the first of a pair that exclude each other
    for (const OptionDeclaration& declaration : kOptionDeclarations) {
        // INPUT and -o are already in the opening text, and the tiled options get
        // TiledRunSynopsis's line instead.
        if (declaration.repeats || declaration.required || declaration.tiled) {
            continue;
        }
        // Held back so that the next declaration joins it in one bracket: --holes and
        // --holes-below give '[--holes MASK | --holes-below H]'.
        if (declaration.excludes) {
            pending = SynopsisTerm(declaration);
            continue;
        }
        const std::string term = SynopsisTerm(declaration);
        AppendWrapped(synopsis, "[" + (pending.empty() ? term : pending + " | " + term) + "]");
        pending.clear();
    }
    AppendWrapped(synopsis, "[--version]");
    return synopsis + "\n";
}

std::string TiledRunSynopsis() {
    std::string synopsis = "       gridmesh [INPUT]";
    // The first tiled declaration, --tile-size, is what makes a run tiled, so it appears bare as
    // '--tile-size N -o FOLDER'; the rest are bracketed.
    bool first = true;  // the option that makes a run tiled
    for (const OptionDeclaration& declaration : kOptionDeclarations) {
        if (declaration.tiled) {
            const std::string term = SynopsisTerm(declaration);
            AppendWrapped(synopsis, first ? term + " -o FOLDER" : "[" + term + "]");
            first = false;
        }
    }
    AppendWrapped(synopsis, "...");
    return synopsis + "\n";
}

// --help's synopsis, the command's one: CLI11's own puts every option under
// [OPTIONS]. The two other commands parse their own lines.
class HelpFormatter : public CLI::Formatter {
public:
    // Ignores CLI11's arguments: the two generated lines come first, then the tileset and info
    // commands, which are written by hand.
    std::string make_usage(const CLI::App*, std::string) const override {
        return SingleRunSynopsis() + TiledRunSynopsis() +
               "       gridmesh tileset FOLDER\n"
               "       gridmesh info INPUT [--band N] [--window ... | --bounds ...] [--json]\n";
    }
};

// Checks a value with its declaration's parse, which writes it into `options`.
void ApplyValue(const OptionDeclaration& declaration, const std::string& text, Options& options) {
    // A refusal becomes a ValidationError named by the long name, which ParseCommandLine catches
    // as a ParseError and prints as the option followed by the reason.
    const ParseError error = declaration.parse(text, options);
    if (!error.empty()) {
        throw CLI::ValidationError(LongName(declaration), error);
    }
}

CLI::Option* AddDeclared(CLI::App& app, const OptionDeclaration& declaration, Options& options) {
    if (!declaration.value) {
        // CLI11 calls this each time the flag appears. The captured references stay valid because
        // declarations live in the static table, and `options` lives in ParseCommandLine, which
        // outlives app.parse.
        return app.add_flag_callback(
            declaration.names, [&] { ApplyValue(declaration, "", options); }, declaration.help);
    }
    // A repeating option receives all its values at once and parses each in turn, so INPUTs keep
    // their order.
    CLI::Option* option =
        declaration.repeats
            ? app.add_option_function<std::vector<std::string>>(
                  declaration.names,
                  [&](const std::vector<std::string>& texts) {
                      for (const std::string& text : texts) {
                          ApplyValue(declaration, text, options);
                      }
                  },
                  declaration.help)
            : app.add_option_function<std::string>(
                  declaration.names,
                  [&](const std::string& text) { ApplyValue(declaration, text, options); },
                  declaration.help);
    // Shows the value's name, such as N or FILE, in the help instead of CLI11's type name.
    option->type_name(declaration.value);
    if (declaration.required) {
        option->required();
    }
    return option;
}

// Every declared option, then the rules between them, then --version.
void AddOptions(CLI::App& app, Options& options) {
    for (const OptionDeclaration& declaration : kOptionDeclarations) {
        AddDeclared(app, declaration, options);
    }
    // This second pass is needed because excludes and needs link two options that are already
    // registered, and a declaration may name one declared after it, as --holes names
    // --holes-below.
    for (const OptionDeclaration& declaration : kOptionDeclarations) {
        CLI::Option* option = app.get_option(LongName(declaration));
        if (declaration.excludes) {
            option->excludes(app.get_option(declaration.excludes));
        }
        if (declaration.needs) {
            option->needs(app.get_option(declaration.needs));
        }
    }
    // The version text is joined to the GRIDMESH_VERSION macro at compile time.
    app.set_version_flag("--version", "gridmesh " GRIDMESH_VERSION);
}

void CheckTileCombinations(const CLI::App& app, const Options& options) {
    // An untiled run writes one mesh file, so these checks ensure its format can be known;
    // OutputFormat relies on this when it dereferences MeshFormatForPath.
    if (!options.tileSize) {
        if (app.count("--tiles") > 0 || options.resume) {
            throw CLI::ValidationError("--tiles and --resume apply to tiled runs (--tile-size N)");
        }
        if (options.levels) {
            throw CLI::ValidationError("--levels applies to tiled runs (--tile-size N)");
        }
        if (options.frame) {
            throw CLI::ValidationError(
                "--frame applies to tiled runs (--tile-size N); a single run's mesh is in the "
                "local frame");
        }
        if (!options.format && !MeshFormatForPath(options.output)) {
            throw CLI::ValidationError(
                "--output: must end in .glb/.gltf/.ply/.obj/.stl/.3mf, or use --format: " +
                options.output);
        }
        // Only a .gltf OUTPUT is accepted here, as its .bin is written beside it under a name
        // taken from that path.
        if (options.format == MeshFormat::Gltf && !HasExtension(options.output, ".gltf")) {
            throw CLI::ValidationError(
                "--format gltf needs an OUTPUT ending in .gltf (its .bin goes beside it): " +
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
        // Without this check, an empty folder name could resolve to wherever the run starts.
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
    if (options.frame == MeshFrame::Globe && options.scale) {
        throw CLI::ValidationError(
            "--scale sets the local frame's units; on the globe positions are in metres (use "
            "--frame local, or --z-factor to exaggerate heights)");
    }
    // --level chooses among the levels that only --levels produces.
    if (options.level && !options.levels) {
        throw CLI::ValidationError("--level applies to --levels runs");
    }
    // A range of tiles means nothing without the level it is of.
    if (options.levels && app.count("--tiles") > 0 && !options.level) {
        throw CLI::ValidationError(
            "--tiles with --levels needs --level N: the level whose tiles C0-C1,R0-R1 are");
    }
    if (options.levels && (!options.normalMap.empty() || !options.hillshade.empty())) {
        throw CLI::ValidationError("--normal-map and --hillshade are not available with --levels");
    }
    // --max-error simplifies every tile to it (--levels: the finest level's,
    // coarser levels to LevelBudget's); --levels compresses each tile with
    // --compress.
    const bool reshapes =
        options.maxTriangles || options.base || (options.compress && !options.levels);
    // --compress passes with --levels, which compresses each tile; every other reshaping option,
    // as well as --format and --print-size, is refused for any tiled run.
    if (reshapes || options.format || options.printSize) {
        throw CLI::ValidationError(
            "--max-triangles, --base, --compress, --print-size and --format are not available "
            "with --tile-size");
    }
}

// --normal-texture-size sizes a texture only a plain glTF simplified to
// --max-error gets.
void CheckNormalTextureCombinations(const Options& options) {
    // There is nothing to check when the option is absent. Otherwise it needs an untiled .glb or
    // .gltf run with --max-error and neither --compress nor --base.
    if (!options.normalTextureSize) {
        return;
    }
    if (options.compress || options.base) {
        throw CLI::ValidationError(
            "--normal-texture-size: --compress and --base GLBs carry no normal texture");
    }
    // !options.tileSize is tested first, so OutputFormat is only called for a single run, the case
    // whose format CheckTileCombinations has already ensured.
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
    // This runs after FinishInputs, which clears a single path, so a non-empty mosaic here holds
    // two or more.
    if (options.mosaic.empty()) {
        return;
    }
    for (const std::string& input : options.mosaic) {
        if (!ReadsThroughGdal(input)) {
            throw CLI::ValidationError("only GDAL rasters are mosaicked: " + input +
                                       " is a PNG, PGM or raw heightmap");
        }
    }
    // A mosaic is read through GDAL, which has no use for a PNG height encoding.
    if (options.encoding != HeightEncoding::Grey) {
        throw CLI::ValidationError("--encoding applies to a single PNG INPUT");
    }
}

// INPUT collects every path in `mosaic`: one is a single input.
void FinishInputs(Options& options) {
    // An empty path (say, an unset shell variable) must not mean "no input".
    for (const std::string& input : options.mosaic) {
        // The path is checked before anything reads it, so an empty path cannot fall through to
        // the built-in terrain.
        if (input.empty()) {
            throw CLI::ValidationError(
                "INPUT is an empty path; leave it out for the built-in terrain");
        }
    }
    // 'gridmesh a.tif' leaves input a.tif and an empty mosaic; 'gridmesh a.tif b.tif' gives input
    // a.tif and a mosaic of both, so mosaic never holds exactly one path.
    if (!options.mosaic.empty()) {
        options.input = options.mosaic.front();
    }
    if (options.mosaic.size() == 1) {
        options.mosaic.clear();
    }
}

void CheckCombinations(const CLI::App& app, const Options& options) {
    // CheckMosaic runs first, then the rules for the single input, then the tiled and normal
    // texture rules; all of them read input as FinishInputs set it.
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
    // --band counts whenever it was given on the command line, whatever its value; window and
    // bounds count when they are set.
    const bool cuts = app.count("--band") > 0 || options.raster.window || options.raster.bounds;
    if (cuts && !ReadsThroughGdal(options.input)) {
        throw CLI::ValidationError(
            "--band, --window and --bounds apply to rasters read through GDAL "
            "(GeoTIFF, .hgt, ASCII grids...), not to PNG, PGM, raw or built-in heights");
    }
    CheckTileCombinations(app, options);
    CheckNormalTextureCombinations(options);
}

// Edits (insertions, deletions, substitutions) from `a` to `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
    // Computes the Levenshtein table one row at a time: `diagonal` keeps the previous row's entry
    // at j - 1 before it is overwritten. Example: '--thread' to '--threads' is 1, one insertion.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// " (did you mean --threads?)" for a mistyped option, empty when no
// option's name is close: within a third of the name's length.
std::string DidYouMean(const std::vector<std::string>& unexpected) {
    for (const std::string& argument : unexpected) {
        // Only dashed arguments can be mistyped options; positional leftovers are skipped.
        if (argument.size() < 2 || argument[0] != '-') {
            continue;
        }
        // '--thrads=4' is compared as '--thrads'.
        const std::string typed = argument.substr(0, argument.find('='));
        std::string best;
        // A name must be strictly closer than size / 3 + 1. For the 9 characters of '--thraeds'
        // the limit is 4, so '--threads', at distance 2, is suggested.
        size_t bestDistance = typed.size() / 3 + 1;
        std::vector<std::string> names = {"--help", "--version"};  // CLI11's own
        for (const OptionDeclaration& declaration : kOptionDeclarations) {
            names.push_back(LongName(declaration));
        }
        for (const std::string& name : names) {
            const size_t distance = EditDistance(typed, name);
            // Only names starting with '--' can be suggested, so 'INPUT' never is. On a tie the
            // earlier name stays, and the first argument with any match decides.
            if (name.starts_with("--") && distance < bestDistance) {
                best = name;
                bestDistance = distance;
            }
        }
        if (!best.empty()) {
            return " (did you mean " + best + "?)";
        }
    }
    return "";
}

}  // namespace

MeshFormat OutputFormat(const Options& options) {
    // Assumes a format is known, either from --format or from an OUTPUT extension that
    // MeshFormatForPath recognises, as CheckTileCombinations ensures for single runs.
    return options.format ? *options.format : *MeshFormatForPath(options.output);
}

ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err) {
    // Options come back only when parsing and every check pass; otherwise the message has already
    // gone to `out` or `err` and only the exit code is returned.
    CLI::App app(kDescription, "gridmesh");
    app.footer(kFooter);
    auto formatter = std::make_shared<HelpFormatter>();
    // The width of the column that holds option names in --help.
    formatter->column_width(26);
    app.formatter(formatter);
    // Lives until app.parse returns, because the option callbacks write into it by reference.
    Options options;
    AddOptions(app, options);
    try {
        app.parse(argc, argv);
        FinishInputs(options);
        CheckCombinations(app, options);
    } catch (const CLI::CallForHelp&) {
        // Help and version are CLI11's way of stopping early with success: both return kExitOk and
        // no Options.
        out << app.help();
        return {std::nullopt, kExitOk};
    } catch (const CLI::CallForVersion&) {
        out << app.version() << "\n";
        return {std::nullopt, kExitOk};
    } catch (const CLI::ExtrasError& error) {
        // ExtrasError, for unknown arguments, is caught before the general ParseError it derives
        // from, so only it gets the did-you-mean hint built from app.remaining().
        err << "gridmesh: error: " << OneLine(error.what()) << DidYouMean(app.remaining()) << "\n"
            << "Run 'gridmesh --help' for usage.\n";
        return {std::nullopt, kExitUsage};
    } catch (const CLI::ParseError& error) {
        // Every other parse error, including the ValidationErrors from ApplyValue and the Check
        // functions, ends with the usage exit code.
        err << "gridmesh: error: " << OneLine(error.what()) << "\n"
            << "Run 'gridmesh --help' for usage.\n";
        return {std::nullopt, kExitUsage};
    }
    return {std::move(options), kExitOk};
}

std::optional<PixelWindow> ParseWindow(const std::string& text) {
    // Expects four whole numbers within int32: X and Z from 0, W and D from 1. For example,
    // '10,20,0,5' fails on its zero width.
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
    // Expects four finite doubles with each minimum strictly below its maximum. For example,
    // '0,0,0,1' fails because its two x values are equal.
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
    // The azimuth may be any finite number of degrees; only the altitude is limited to 0 through
    // 90.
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
    // Exactly two commas are needed: one must follow each of the first two numbers and none the
    // third, so '1,2' fails at its second field and '1,2,3,4' at its third.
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
    // Float heights keep their units. Otherwise a height of 1 rises to 1/8 of the longer side in
    // cells: for 513x513, the longer side is 512 and Y is 64.
    if (heightsAreFloats) {
        return {1.0f, 1.0f, 1.0f};
    }
    const int32_t longer = std::max(grid.width, grid.depth) - 1;
    return {1.0f, float(longer) / 8.0f, 1.0f};
}

}  // namespace gridmesh::tool
