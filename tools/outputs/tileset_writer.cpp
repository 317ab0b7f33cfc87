#include "tools/outputs/tileset_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/outputs/output_file.h"
#include "tools/tiling.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct TileFile {
    int32_t column = 0, row = 0;
    std::optional<TileStamp> stamp;
    std::string uri;                     // relative to the folder
    std::array<double, 3> min{}, max{};  // positions + translation, glTF frame
};

// COL_ROW.glb, both whole numbers; false for any other name.
bool ParseTileName(const std::string& name, int32_t& column, int32_t& row) {
    return name.ends_with(".glb") &&
           ParseNumberPair(std::string_view(name).substr(0, name.size() - 4), '_', column, row);
}

json ReadGlbJson(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint32_t header[5] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    constexpr uint32_t kMagic = 0x46546c67, kJsonChunk = 0x4e4f534a;  // "glTF", "JSON"
    if (!in || header[0] != kMagic || header[4] != kJsonChunk || header[3] > header[2]) {
        throw ToolError("cannot read tile " + path + ": not a GLB written by gridmesh");
    }
    std::string text(header[3], '\0');
    in.read(text.data(), std::streamsize(text.size()));
    json document = json::parse(text, nullptr, false);
    if (!in || document.is_discarded()) {
        throw ToolError("cannot read tile " + path + ": its JSON is cut short");
    }
    return document;
}

std::optional<TileStamp> StampOf(const json& document) {
    const json stamp = document.value("/asset/extras/tile"_json_pointer, json());
    if (!stamp.is_object()) {
        return std::nullopt;
    }
    try {
        return TileStamp{
            {stamp.at("raster").at(0).get<int32_t>(), stamp.at("raster").at(1).get<int32_t>()},
            stamp.at("tile_size").get<int32_t>()};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string Describe(const std::optional<TileStamp>& stamp) {
    if (!stamp) {
        return "no record of its run";
    }
    return FormatGridSize(stamp->raster) + " in tiles of " + std::to_string(stamp->tileSize);
}

TileFile ReadTile(const fs::path& path, int32_t column, int32_t row) {
    const json document = ReadGlbJson(path.string());
    TileFile tile{column, row, std::nullopt, "tiles/" + path.filename().string()};
    try {
        const json& node = document.at("nodes").at(0);
        const json translation = node.value("translation", json::array({0.0, 0.0, 0.0}));
        const int position =
            document.at("meshes").at(0).at("primitives").at(0).at("attributes").at("POSITION");
        const json& accessor = document.at("accessors").at(size_t(position));
        for (size_t k = 0; k < 3; ++k) {
            tile.min[k] = accessor.at("min").at(k).get<double>() + translation.at(k).get<double>();
            tile.max[k] = accessor.at("max").at(k).get<double>() + translation.at(k).get<double>();
        }
    } catch (const json::exception&) {
        throw ToolError("cannot read tile " + path.string() +
                        ": no node translation or position bounds");
    }
    tile.stamp = StampOf(document);
    return tile;
}

// A 3D Tiles box (centre, then three half-axes) around glTF-frame bounds,
// turned to the tileset's z-up frame and widened a little so that rounding
// in a viewer's sums never puts a vertex outside it.
json BoxAround(const std::array<double, 3>& min, const std::array<double, 3>& max) {
    std::array<double, 3> centre{}, half{};
    for (size_t k = 0; k < 3; ++k) {
        centre[k] = (min[k] + max[k]) / 2.0;
        const double extent = std::max({std::fabs(min[k]), std::fabs(max[k]), 1.0});
        half[k] = (max[k] - min[k]) / 2.0 + extent * 1e-6;
    }
    return json::array({centre[0], -centre[2], centre[1],  //
                        half[0], 0.0, 0.0,                 //
                        0.0, half[2], 0.0,                 //
                        0.0, 0.0, half[1]});
}

std::vector<TileFile> ReadTiles(const std::string& folder) {
    const fs::path tilesFolder = fs::path(folder) / "tiles";
    std::error_code error;
    std::vector<TileFile> tiles;
    for (const auto& entry : fs::directory_iterator(tilesFolder, error)) {
        int32_t column = 0, row = 0;
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || !ParseTileName(name, column, row)) {
            continue;
        }
        tiles.push_back(ReadTile(entry.path(), column, row));
    }
    if (error) {
        throw ToolError("cannot read " + tilesFolder.string() + ": " + error.message());
    }
    if (tiles.empty()) {
        throw ToolError("no tiles in " + tilesFolder.string() + " (COL_ROW.glb files)");
    }
    std::sort(tiles.begin(), tiles.end(), [](const TileFile& a, const TileFile& b) {
        return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    return tiles;
}

void RequireOneRun(const std::vector<TileFile>& tiles, const std::optional<TileStamp>& stamp,
                   const std::string& folder) {
    for (const TileFile& tile : tiles) {
        if (tile.stamp != stamp) {
            throw ToolError(folder + "/" + tile.uri + " is from another run (" +
                            Describe(tile.stamp) + ", not " + Describe(stamp) +
                            "); use an empty folder for each raster and tile size");
        }
    }
}

}  // namespace

std::string StampedExtras(const std::string& extras, const TileStamp& stamp) {
    json document = extras.empty() ? json::object() : json::parse(extras);
    document["tile"] = {{"raster", {stamp.raster.width, stamp.raster.depth}},
                        {"tile_size", stamp.tileSize}};
    return document.dump();
}

void RequireOnlyTilesOf(const std::string& folder, const TileStamp& stamp) {
    if (!fs::is_directory(fs::path(folder) / "tiles")) {
        return;
    }
    std::vector<TileFile> tiles;
    try {
        tiles = ReadTiles(folder);
    } catch (const ToolError&) {
        return;  // no tiles yet
    }
    RequireOneRun(tiles, stamp, folder);
}

int64_t WriteTileset(const std::string& folder) {
    const std::vector<TileFile> tiles = ReadTiles(folder);
    RequireOneRun(tiles, tiles.front().stamp, folder);
    std::array<double, 3> min = tiles.front().min, max = tiles.front().max;
    json children = json::array();
    double largestTile = 0.0;
    for (const TileFile& tile : tiles) {
        for (size_t k = 0; k < 3; ++k) {
            min[k] = std::min(min[k], tile.min[k]);
            max[k] = std::max(max[k], tile.max[k]);
        }
        largestTile = std::max({largestTile, tile.max[0] - tile.min[0], tile.max[2] - tile.min[2]});
        children.push_back({{"boundingVolume", {{"box", BoxAround(tile.min, tile.max)}}},
                            {"geometricError", 0.0},
                            {"content", {{"uri", tile.uri}}}});
    }
    // Seen from far enough for a whole tile to shrink to a few pixels, the
    // root (which draws nothing) is the error of leaving every tile out.
    const double rootError = std::max(largestTile, 1e-6);
    const json tileset = {
        {"asset", {{"version", "1.1"}, {"generator", "gridmesh"}}},
        {"geometricError", rootError},
        {"root",
         {{"boundingVolume", {{"box", BoxAround(min, max)}}},
          {"geometricError", rootError},
          {"refine", "ADD"},
          {"children", std::move(children)}}},
    };
    const std::string text = tileset.dump(1) + "\n";
    OutputFile out((fs::path(folder) / "tileset.json").string());
    out.write(text.data(), text.size());
    out.commit();
    return int64_t(tiles.size());
}

}  // namespace gridmesh::tool
