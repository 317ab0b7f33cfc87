/*
 * Collects the COL_ROW.glb tiles a run left in folder/tiles and writes tileset.json over them.
 * Each tile's GLB is read only as far as its header and JSON chunk to get its run stamp, bounds,
 * globe region and measured error. All tiles must carry the same stamp and fit the tile layout
 * that stamp records; otherwise the error lists the differing stamp members. The root has a box,
 * or on the globe a region around every tile, and one child per tile with ADD refinement.
 * StampedExtras and MeasuredExtras write the same stamp and error into a tile's extras, and
 * RequireOnlyTilesOf checks a folder before a run adds tiles to it.
 */
#include "tools/outputs/tileset_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/tile_box.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One tile as read back from its GLB's JSON, with the values the tileset needs for its child
// entry.
struct TileFile {
    int64_t column = 0, row = 0;
    json stamp;                          // null when the tile has none
    bool whole = false;                  // as long as its header says
    std::string uri;                     // relative to the folder
    std::array<double, 3> min{}, max{};  // positions + translation, glTF frame
    json region;                         // a tile on the globe's: [W, S, E, N, low, high]
    double error = 0.0;                  // a simplified tile's measured error
};

// COL_ROW.glb with both numbers written as TileName writes them, so that
// "00_0.glb" beside "0_0.glb" is no second copy of the tile.
std::optional<std::pair<int64_t, int64_t>> TilePosition(const std::string& name) {
    int64_t column = 0, row = 0;
    // The round trip through TileName rejects names that parse to the same numbers but are spelled
    // differently, e.g. "00_0.glb" or "+1_0.glb".
    if (!name.ends_with(".glb") ||
        !ParseNumberPair(std::string_view(name).substr(0, name.size() - 4), '_', column, row) ||
        TileName(column, row) + ".glb" != name) {
        return std::nullopt;
    }
    return std::pair{column, row};
}

// The GLB's 12-byte header followed by the first chunk's length and type, read as one 20-byte
// block.
struct GlbHeader {
    uint32_t magic = 0, version = 0, length = 0, jsonLength = 0, jsonType = 0;
};
constexpr uint32_t kGlbMagic = 0x46546c67, kJsonChunk = 0x4e4f534a;  // "glTF", "JSON"

// An open file, closed when done with.
class ReadOnlyFile {
public:
    // fd_ is negative when open fails, and every caller checks fd() before using it.
    explicit ReadOnlyFile(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadOnlyFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int fd() const { return fd_; }
    // Reads `size` bytes at `offset`; false when the file ends first.
    bool readAt(void* data, size_t size, uint64_t offset) const {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            // pread reads at the given offset without moving the file position. An interrupted
            // call is retried; end of file or any other error ends the read with false.
            const ssize_t got = pread(fd_, bytes, size, off_t(offset));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            bytes += got;
            size -= size_t(got);
            offset += uint64_t(got);
        }
        return true;
    }

private:
    int fd_;
};

// A missing stamp path gives null, and a stamp that is not an object is treated as none.
json StampOf(const json& document) {
    const json stamp = document.value("/asset/extras/tile"_json_pointer, json());
    return stamp.is_object() ? stamp : json();
}

// OpenGl, and any value not listed, falls through to "opengl".
const char* ConventionName(NormalMapConvention convention) {
    switch (convention) {
        case NormalMapConvention::DirectX:
            return "directx";
        case NormalMapConvention::WorldYUp:
            return "world-y-up";
        case NormalMapConvention::OpenGl:
            break;
    }
    return "opengl";
}

// Members that do not apply (no georeference, window, band or holes_below) are stored as null
// rather than left out, so every stamp has the same keys.
json StampJson(const TileStamp& stamp) {
    json georeference;
    if (const Georeference* geo = stamp.georeference) {
        georeference = {{"origin", {geo->originX, geo->originY}},
                        {"cell_size", {geo->cellX, geo->cellZ}},
                        {"crs_wkt", geo->crsWkt.empty() ? json() : json(geo->crsWkt)}};
    }
    json window;
    if (const auto& w = stamp.window) {
        window = {w->x, w->z, w->width, w->depth};
    }
    const host::Float3 scale = stamp.meshScale;
    json record = {
        {"raster", {stamp.raster.width, stamp.raster.depth}},
        {"tile_size", stamp.tileSize},
        {"georeference", georeference},
        {"mesh_scale", {double(scale.x), double(scale.y), double(scale.z)}},
        {"band", stamp.band ? json(*stamp.band) : json()},
        {"window", window},
        {"holes_below", stamp.holesBelow ? json(double(*stamp.holesBelow)) : json()},
        {"normal_map_convention", ConventionName(stamp.normalMapConvention)},
        {"sun", {stamp.sun.azimuth, stamp.sun.altitude}},
        {"frame", FrameName(stamp.frame)},
    };
    if (stamp.maxError) {  // absent otherwise: the tiles of plain runs keep their bytes
        record["max_error"] = *stamp.maxError;
    }
    // As a tile's file gives it back, so that numbers compare alike.
    return json::parse(record.dump());
}

// A value in a message, cut short where it is long (a CRS's WKT).
std::string Shown(const json* value) {
    if (!value) {
        return "(not recorded)";
    }
    std::string text = value->dump();
    // A 100-character dump becomes its first 57 characters plus "...", which is 60 in total.
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

const json* Member(const json& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// "band 2, not 1" for each member (nested ones as "georeference.origin")
// where `found` differs from `expected`.
void CollectDifferences(const json* found, const json* expected, const std::string& name,
                        std::vector<std::string>& differences) {
    // Equal values add nothing. Two objects are compared member by member over the union of their
    // keys, in sorted order. Anything else adds one line, where a side that lacks the member shows
    // "(not recorded)"; e.g. band 2 against band 1 gives "band 2, not 1".
    if (found && expected && *found == *expected) {
        return;
    }
    if (found && expected && found->is_object() && expected->is_object()) {
        std::set<std::string> keys;
        for (const auto& [key, value] : found->items()) {
            keys.insert(key);
        }
        for (const auto& [key, value] : expected->items()) {
            keys.insert(key);
        }
        for (const std::string& key : keys) {
            CollectDifferences(Member(*found, key), Member(*expected, key),
                               name.empty() ? key : name + "." + key, differences);
        }
        return;
    }
    differences.push_back(name + " " + Shown(found) + ", not " + Shown(expected));
}

std::string Differences(const json& found, const json& expected) {
    // A null stamp means the tile was written without one, so there is nothing to compare member
    // by member.
    if (!found.is_object()) {
        return "no record of its run";
    }
    std::vector<std::string> differences;
    CollectDifferences(&found, &expected, "", differences);
    std::string text;
    for (const std::string& difference : differences) {
        text += (text.empty() ? "" : "; ") + difference;
    }
    return text;
}

TileFile ReadTile(const fs::path& path, int64_t column, int64_t row) {
    const GlbJson glb = ReadGlbJson(path.string());
    const json& document = glb.document;
    // Bounds start at zero and the region at null until they are read below; the uri is relative
    // to the folder, e.g. "tiles/3_1.glb".
    TileFile tile{
        column, row,   StampOf(document), glb.whole, "tiles/" + path.filename().string(), {},
        {},     json()};
    tile.region = document.value("/asset/extras/globe/region"_json_pointer, json());
    const json error = document.value("/asset/extras/max_error"_json_pointer, json());
    // A missing or non-numeric max_error counts as 0.
    tile.error = error.is_number() ? error.get<double>() : 0.0;
    try {
        // Bounds are the POSITION accessor's min and max for the first primitive of the first
        // mesh, shifted by the first node's translation, which is zero when absent. A missing
        // member makes json throw, and that becomes a ToolError.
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
    return tile;
}

// A globe region is exactly six numbers: west, south, east, north in radians, then the lowest and
// highest height.
bool IsRegion(const json& region) {
    return region.is_array() && region.size() == 6 &&
           std::ranges::all_of(region, [](const json& value) { return value.is_number(); });
}

// The region around every tile's, on the side of the antimeridian the first
// tile's west edge lies. A tile's own numbers are kept as they are unless it
// lies a turn away, so that the union holds them exactly.
json RegionAround(const std::vector<TileFile>& tiles) {
    constexpr double kTurn = 2 * std::numbers::pi;
    const auto reference = tiles.front().region[0].get<double>();
    constexpr double kLarge = std::numeric_limits<double>::max();
    std::array<double, 6> around = {kLarge, kLarge, -kLarge, -kLarge, kLarge, -kLarge};
    for (const TileFile& tile : tiles) {
        const auto r = tile.region.get<std::array<double, 6>>();
        // Moves each west edge by whole turns toward the first tile's. With reference -3.1 and
        // west 3.1, round(6.2 / 6.283) = 1, so west becomes 3.1 - 6.283 = -3.183.
        const double shift = kTurn * std::round((r[0] - reference) / kTurn);
        const double west = r[0] - shift;
        // An east edge below its west edge means the tile crosses the antimeridian, so east is
        // unwrapped by a turn; west 3.0 and east -3.0 give east 3.283.
        const double east = r[2] - shift + (r[2] < r[0] ? kTurn : 0.0);
        around = {std::min(around[0], west), std::min(around[1], r[1]), std::max(around[2], east),
                  std::max(around[3], r[3]), std::min(around[4], r[4]), std::max(around[5], r[5])};
    }
    // Brings the union's west and east back into [-pi, pi]. An east of 3.283 becomes -3.0, so a
    // root that crosses the antimeridian again has east below west.
    for (const size_t k : {0, 2}) {
        around[k] += around[k] > std::numbers::pi    ? -kTurn
                     : around[k] < -std::numbers::pi ? kTurn
                                                     : 0;
    }
    return around;
}

// A tile's bounding volume: its region on the globe, else a box.
json VolumeOf(const TileFile& tile) {
    if (tile.stamp.value("frame", "") == "globe") {
        return {{"region", tile.region}};
    }
    return {{"box", BoxAround(tile.min, tile.max)}};
}

// Every file under folder/tiles with a tile's name, read (an unreadable one
// is an error, never passed over); none when the folder holds no tiles.
std::vector<TileFile> ReadTiles(const std::string& folder) {
    const fs::path tilesFolder = fs::path(folder) / "tiles";
    std::error_code error;
    std::vector<TileFile> tiles;
    // A missing or unreadable tiles folder sets `error` and ends the loop; the throw below follows
    // once the loop is done.
    for (const auto& entry : fs::directory_iterator(tilesFolder, error)) {
        // Files whose names are not tile names are skipped, while a tile-named file that cannot be
        // read makes ReadTile throw.
        if (const auto position = TilePosition(entry.path().filename().string())) {
            tiles.push_back(ReadTile(entry.path(), position->first, position->second));
        }
    }
    if (error) {
        throw ToolError("cannot read " + tilesFolder.string() + ": " + error.message());
    }
    // Sorts by row and then by column, so the children's order does not depend on the order in
    // which the directory lists its entries.
    std::sort(tiles.begin(), tiles.end(), [](const TileFile& a, const TileFile& b) {
        return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    return tiles;
}

// The tile layout a stamp records; nullopt for a tile without one.
std::optional<TileLayout> LayoutOf(const json& stamp) {
    try {
        const GridSize raster{stamp.at("raster").at(0).get<int32_t>(),
                              stamp.at("raster").at(1).get<int32_t>()};
        const auto tileSize = stamp.at("tile_size").get<int32_t>();
        if (raster.width >= 2 && raster.depth >= 2 && tileSize >= 2) {
            return TileLayout(raster, tileSize);
        }
    } catch (const json::exception&) {
        // no layout to hold the tiles to; their stamps still must agree
    }
    return std::nullopt;
}

// Comparing whole JSON values relies on StampJson's reparse, so numbers in the expected stamp
// match those read back from files.
void RequireOneRun(const std::vector<TileFile>& tiles, const json& stamp,
                   const std::string& folder) {
    const std::optional<TileLayout> layout = LayoutOf(stamp);
    for (const TileFile& tile : tiles) {
        if (tile.stamp != stamp) {
            throw ToolError(folder + "/" + tile.uri + " is from another run (" +
                            Differences(tile.stamp, stamp) +
                            "); use an empty folder for each raster and set of options");
        }
        if (layout && !layout->contains(tile.column, tile.row)) {
            throw ToolError(folder + "/" + tile.uri + " lies outside its run's " +
                            std::to_string(layout->columns()) + " x " +
                            std::to_string(layout->rows()) + " tiles");
        }
    }
}

}  // namespace

// Reads the header and the JSON chunk only; the binary chunk is never read.
GlbJson ReadGlbJson(const std::string& path) {
    const ReadOnlyFile file(path);
    struct stat info {};
    if (file.fd() < 0 || fstat(file.fd(), &info) != 0) {
        throw ToolError("cannot read tile " + path + ": " + SystemErrorText(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw ToolError("cannot read tile " + path + ": not a regular file");
    }
    GlbHeader header;
    const auto size = uint64_t(info.st_size);
    if (!file.readAt(&header, sizeof header, 0) || header.magic != kGlbMagic ||
        header.jsonType != kJsonChunk) {
        throw ToolError("cannot read tile " + path + ": not a GLB written by gridmesh");
    }
    // The sum is taken in 64 bits, so a jsonLength near 2^32 cannot wrap past the check.
    if (sizeof header + uint64_t{header.jsonLength} > size) {
        throw ToolError("cannot read tile " + path + ": its JSON chunk (" +
                        std::to_string(header.jsonLength) + " bytes) runs past the file's end");
    }
    std::string text(header.jsonLength, '\0');
    const bool read = file.readAt(text.data(), text.size(), sizeof header);
    // A tile is whole only when its header's length equals the file size, so a file that is cut
    // short or has extra bytes is not whole. Parsing with exceptions off yields a discarded value
    // for bad JSON.
    GlbJson result{json::parse(text, nullptr, false), header.length == size};
    if (!read || result.document.is_discarded()) {
        throw ToolError("cannot read tile " + path + ": its JSON cannot be read");
    }
    return result;
}

std::string StampDifferences(const json& found, const json& expected) {
    return Differences(found, expected);
}

std::string StampedExtras(const std::string& extras, const TileStamp& stamp) {
    // Empty extras start as an empty object; an existing "tile" member is replaced.
    json document = extras.empty() ? json::object() : json::parse(extras);
    document["tile"] = StampJson(stamp);
    return document.dump();
}

std::string MeasuredExtras(const std::string& extras, double maxError) {
    json document = extras.empty() ? json::object() : json::parse(extras);
    document["max_error"] = maxError;
    return document.dump();
}

// A folder without a tiles subfolder has nothing to conflict with. Otherwise every tile already
// there must carry the stamp of the run about to write.
void RequireOnlyTilesOf(const std::string& folder, const TileStamp& stamp) {
    if (!fs::is_directory(fs::path(folder) / "tiles")) {
        return;
    }
    RequireOneRun(ReadTiles(folder), StampJson(stamp), folder);
}

// Checks only the header's magic and length against the file size; any failure gives false instead
// of throwing.
bool IsWholeTile(const std::string& path) {
    const ReadOnlyFile file(path);
    struct stat info {};
    GlbHeader header;
    return file.fd() >= 0 && fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) &&
           file.readAt(&header, sizeof header, 0) && header.magic == kGlbMagic &&
           header.length == uint64_t(info.st_size);
}

// The first tile in row-major order supplies the stamp that every other tile must match.
int64_t WriteTileset(const std::string& folder) {
    const std::vector<TileFile> tiles = ReadTiles(folder);
    if (tiles.empty()) {
        throw ToolError("no tiles in " + folder + "/tiles (COL_ROW.glb files)");
    }
    RequireOneRun(tiles, tiles.front().stamp, folder);
    const bool globe = tiles.front().stamp.value("frame", "") == "globe";
    for (const TileFile& tile : tiles) {
        if (!tile.whole) {
            throw ToolError(folder + "/" + tile.uri +
                            " is not as long as its header says (cut short?); mesh it again "
                            "with --resume");
        }
        // Checked before RegionAround, which reads the six numbers without checking them.
        if (globe && !IsRegion(tile.region)) {
            throw ToolError(folder + "/" + tile.uri +
                            " is on the globe but records no region (asset.extras.globe.region)");
        }
    }
    // Starting from the first tile's bounds keeps the union exact, with no sentinel values.
    std::array<double, 3> min = tiles.front().min, max = tiles.front().max;
    json children = json::array();
    double largestTile = 0.0;
    for (const TileFile& tile : tiles) {
        for (size_t k = 0; k < 3; ++k) {
            min[k] = std::min(min[k], tile.min[k]);
            max[k] = std::max(max[k], tile.max[k]);
        }
        // On the globe a tile's width lies along any of the three axes.
        largestTile = std::max({largestTile, tile.max[0] - tile.min[0], tile.max[2] - tile.min[2],
                                globe ? tile.max[1] - tile.min[1] : 0.0});
        children.push_back({{"boundingVolume", VolumeOf(tile)},
                            {"geometricError", tile.error},
                            {"content", {{"uri", tile.uri}}}});
    }
    // Seen from far enough for a whole tile to shrink to a few pixels, the
    // root (which draws nothing) is the error of leaving every tile out.
    const double rootError = std::max(largestTile, 1e-6);
    const json tileset = {
        {"asset", {{"version", "1.1"}, {"generator", "gridmesh"}}},
        {"geometricError", rootError},
        {"root",
         {{"boundingVolume",
           globe ? json{{"region", RegionAround(tiles)}} : json{{"box", BoxAround(min, max)}}},
          {"geometricError", rootError},
          {"refine", "ADD"},
          {"children", std::move(children)}}},
    };
    // Indents by one space and ends with a newline.
    const std::string text = tileset.dump(1) + "\n";
    OutputFile out((fs::path(folder) / "tileset.json").string());
    out.write(text.data(), text.size());
    // The file is committed only after the whole text has been written.
    out.commit();
    return int64_t(tiles.size());
}

}  // namespace gridmesh::tool
