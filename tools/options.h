// The gridmesh command line.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/outputs/globe_frame.h"
#include "tools/outputs/hillshade.h"
#include "tools/outputs/normal_map.h"

namespace gridmesh::tool {

enum class MeshFormat;  // mesh_writer.h

struct Options {
    std::string input;                // empty: the built-in terrain; the first of a mosaic
    std::vector<std::string> mosaic;  // several INPUTs: every one, mosaicked through GDAL
    HeightEncoding encoding = HeightEncoding::Grey;  // --encoding: how a PNG holds heights
    std::string output;  // .glb, .gltf, .ply, .obj, .stl or .3mf, or any name with --format
    std::optional<MeshFormat> format;  // --format: overrides the output's extension
    std::string normalMap;             // empty: no normal map
    std::optional<host::Float3> scale;
    std::string holesMask;
    std::optional<float> holesBelow;
    unsigned threads = 0;  // 0: every core
    int32_t batch = 0;     // 0: chosen by the host
    std::optional<GridSize> size;
    bool quiet = false;
    // Rasters read through GDAL.
    RasterRequest raster;          // --band, --window, --bounds, --bounds-srs
    std::optional<float> zFactor;  // multiplies the height scale
    bool verbose = false;          // GDAL's warnings on stderr
    // Images.
    NormalMapConvention normalMapConvention = NormalMapConvention::OpenGl;
    std::string hillshade;  // empty: no hillshade (.png, or .tif for a GeoTIFF)
    Sun sun;
    bool multidirectional = false;  // --multidirectional hillshade
    std::string slope;              // empty: no slope image (.png, or .tif)
    // Simplification: either limit, or both, turns it on.
    std::optional<double> maxError;
    std::optional<int64_t> maxTriangles;
    std::optional<GridSize>
        normalTextureSize;      // of the texture --max-error embeds; default: the grid
    std::optional<float> base;  // depth of a solid base below the lowest sample
    // STL and 3MF: millimetres the longer side of the footprint is printed
    // at (--base then in millimetres of the print); unset: 1 mm per unit.
    std::optional<float> printSize;
    bool compress = false;  // quantised, compressed GLB
    // Tiled runs: output is then a folder of tiles and a tileset.
    std::optional<int32_t> tileSize;  // --tile-size: samples per tile side
    std::optional<TileRange> tiles;   // --tiles: a subset; empty: every tile
    bool resume = false;              // keep tiles already written
    bool levels = false;              // --levels: a level-of-detail quadtree
    std::optional<int32_t> level;     // --level: only this level's tiles
    // --frame; unset: on the globe when the raster has a coordinate system
    // and no --scale is given, else the local frame.
    std::optional<MeshFrame> frame;
};

// The output's format: --format, else the output's extension.
MeshFormat OutputFormat(const Options& options);

struct ParseOutcome {
    std::optional<Options> options;  // set when the command should run
    int exitCode = 0;                // when it should not: 0 after --help, 2 on a usage error
};

// Parses argv. Help goes to `out`; a usage error is one line on `err`
// ("gridmesh: error: ...") plus a pointer to --help.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err);

// Parses "X,Z,W,D" (whole pixels; W and D above 0); nullopt when malformed.
std::optional<PixelWindow> ParseWindow(const std::string& text);

// Parses "MINX,MINY,MAXX,MAXY" (finite, min below max); nullopt when malformed.
std::optional<std::array<double, 4>> ParseBounds(const std::string& text);

// Parses "AZIMUTH,ALTITUDE" in degrees (altitude 0 to 90); nullopt when malformed.
std::optional<Sun> ParseSun(const std::string& text);

// Parses "X,Y,Z" into three finite floats; nullopt when malformed.
std::optional<host::Float3> ParseScale(const std::string& text);

// The scale used when none is given: heights in [0, 1] rise to an eighth of
// the grid's longer side (64 for the built-in 513 x 513 terrain); float
// heights are taken as already in the units of x and z.
host::Float3 DefaultScale(GridSize grid, bool heightsAreFloats);

}  // namespace gridmesh::tool
