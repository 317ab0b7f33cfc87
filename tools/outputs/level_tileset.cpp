/*
 * Writes the 3D Tiles tileset.json for a quadtree of level tiles, and rebuilds it from the tile
 * files found on disk. LevelRecords keeps each tile's bounds, error and optional globe region per
 * level in row-major slots. TilesetFiles walks those slots from the root, folding children's
 * bounds and errors into each parent and moving the subtree at every kLevelsPerTilesetFile-th
 * level into a file under subtrees/. RebuildLevelTileset scans tiles/LEVEL/ for GLBs and .empty
 * markers and takes the run's stamp from the lowest-keyed GLB. It checks each tile against that
 * stamp and the layout from SizesOfRun, and requires every slot to be filled, before
 * WriteLevelTileset is called.
 */
#include "tools/outputs/level_tileset.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <set>
#include <tuple>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/tile_box.h"
#include "tools/outputs/tileset_writer.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A built node together with the unions its parent folds in: the box's min and max, the optional
// region, and the largest error at or below it.
struct Subtree {
    json node;
    std::array<double, 3> min{}, max{};
    std::optional<GlobeRegion> region;
    double error = 0.0;
};

constexpr double kTurn = 2 * std::numbers::pi;

// Widens `into` to hold `region`, on the side of the antimeridian the first
// region's west edge lies: the union is kept unwrapped (east may pass pi)
// until it is written.
void Include(std::optional<GlobeRegion>& into, const GlobeRegion& region) {
    // Example: with into's west at 3.0, a region from -3.1 to -3.0 gets a shift of -2 pi and
    // becomes 3.183 to 3.283, beside 3.0 rather than a whole turn away. A region crossing the
    // antimeridian (west 3.0, east -3.0) has east < west, so its east gains a turn and becomes
    // 3.283.
    const double reference = into ? into->west : region.west;
    const double shift = kTurn * std::round((region.west - reference) / kTurn);
    GlobeRegion r = region;
    r.west -= shift;
    r.east -= shift - (region.east < region.west ? kTurn : 0.0);
    if (!into) {
        into = r;
        return;
    }
    GlobeRegion& a = *into;
    a = {std::min(a.west, r.west),           std::min(a.south, r.south),
         std::max(a.east, r.east),           std::max(a.north, r.north),
         std::min(a.minHeight, r.minHeight), std::max(a.maxHeight, r.maxHeight)};
}

json RegionJson(const GlobeRegion& r) {
    // Brings each unwrapped longitude back by one turn; an east of 3.283 is written as about -3.0.
    const auto wrapped = [](double longitude) {
        return longitude > std::numbers::pi    ? longitude - kTurn
               : longitude < -std::numbers::pi ? longitude + kTurn
                                               : longitude;
    };
    return {wrapped(r.west), r.south, wrapped(r.east), r.north, r.minHeight, r.maxHeight};
}

// A component-wise union; against the plus and minus HUGE_VAL a Subtree starts with, the first box
// passed in is taken as it is.
void Include(Subtree& into, const std::array<double, 3>& min, const std::array<double, 3>& max) {
    for (size_t k = 0; k < 3; ++k) {
        into.min[k] = std::min(into.min[k], min[k]);
        into.max[k] = std::max(into.max[k], max[k]);
    }
}

class TilesetFiles {
public:
    TilesetFiles(const std::string& folder, const LevelRecords& records)
        : folder_(folder), records_(records) {}

    // The tile's node with those of its descendants (a tile without a file
    // stands only for its children; one with neither is left out). Its
    // error is its own measured one, or its children's largest where that
    // is more, so that errors never grow towards the leaves.
    std::optional<Subtree> build(int32_t level, int64_t column, int64_t row,
                                 const std::string& prefix, bool fileRoot) {
        // Each level that is a multiple of kLevelsPerTilesetFile, except level 0, starts a file of
        // its own. fileRoot marks the call that builds that file's own root; without it the same
        // tile would be handed back to externalTileset again and again.
        if (level % kLevelsPerTilesetFile == 0 && level > 0 && !fileRoot) {
            return externalTileset(level, column, row, prefix);
        }
        const std::optional<LevelTileRecord>& own = records_.at(level, column, row);
        Subtree tree;
        tree.min = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        tree.max = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        json children = json::array();
        // The children are the tiles at twice the column and row on the next level. The loop stops
        // at the last level, and a child beyond the next level's column or row count is skipped
        // where that level has fewer than twice as many.
        for (int64_t r = 2 * row; level + 1 < records_.levels() && r <= 2 * row + 1; ++r) {
            for (int64_t c = 2 * column; c <= 2 * column + 1; ++c) {
                const LevelSize& below = records_.size(level + 1);
                if (c >= below.columns || r >= below.rows) {
                    continue;
                }
                if (std::optional<Subtree> child = build(level + 1, c, r, prefix, false)) {
                    Include(tree, child->min, child->max);
                    if (child->region) {
                        Include(tree.region, *child->region);
                    }
                    tree.error = std::max(tree.error, child->error);
                    children.push_back(std::move(child->node));
                }
            }
        }
        if (!own && children.empty()) {
            return std::nullopt;
        }
        if (own) {
            Include(tree, own->min, own->max);
            if (own->region) {
                Include(tree.region, *own->region);
            }
            tree.error = std::max(tree.error, own->error);
        }
        // One region anywhere in the subtree makes the node use a region; only subtrees without
        // any fall back to a box.
        const json volume = tree.region ? json{{"region", RegionJson(*tree.region)}}
                                        : json{{"box", BoxAround(tree.min, tree.max)}};
        tree.node = {{"boundingVolume", volume}, {"geometricError", tree.error}};
        if (own) {
            // The prefix is empty in tileset.json and "../../" inside subtrees/LEVEL/NAME.json, so
            // every tile path resolves from `folder`.
            tree.node["content"] = {{"uri", prefix + LevelTileFileName(level, column, row)}};
        }
        if (!children.empty()) {
            tree.node["children"] = std::move(children);
        }
        return tree;
    }

    void write(const std::string& path, const Subtree& tree, double geometricError) {
        json root = tree.node;
        // Only the root carries refine; the children, which set none, take it from their parent.
        root["refine"] = "REPLACE";
        const json tileset = {{"asset", {{"version", "1.1"}, {"generator", "gridmesh"}}},
                              {"geometricError", geometricError},
                              {"root", std::move(root)}};
        const std::string text = tileset.dump() + "\n";
        std::error_code error;
        // Makes the file's folder (subtrees/LEVEL for a subtree file) before OutputFile opens the
        // path.
        fs::create_directories(fs::path(path).parent_path(), error);
        OutputFile out(path);
        out.write(text.data(), text.size());
        out.commit();
        // Counts tileset.json and each subtree file; WriteLevelTileset returns this count.
        ++files_;
    }

    int64_t files() const { return files_; }

private:
    // The subtree under (level, column, row) in a file of its own, which
    // the node returned names as its content.
    std::optional<Subtree> externalTileset(int32_t level, int64_t column, int64_t row,
                                           const std::string& prefix) {
        const std::string name =
            "subtrees/" + std::to_string(level) + "/" + TileName(column, row) + ".json";
        // fileRoot is true so that build does not redirect this tile once more; "../../" is used
        // because the file lies two folders below `folder`.
        std::optional<Subtree> tree = build(level, column, row, "../../", true);
        if (!tree) {
            return std::nullopt;
        }
        write((fs::path(folder_) / name).string(), *tree, tree->error);
        // The parent's file keeps only the bounding volume and error, plus a link to the new file.
        // The tree's min, max, region and error are left intact, so the parent's unions still
        // cover this subtree.
        tree->node = {{"boundingVolume", tree->node["boundingVolume"]},
                      {"geometricError", tree->error},
                      {"content", {{"uri", prefix + name}}}};
        return tree;
    }

    std::string folder_;
    const LevelRecords& records_;
    int64_t files_ = 0;
};

using TileKey = std::tuple<int32_t, int64_t, int64_t>;  // level, column, row

std::string KeyName(const TileKey& key) {
    return LevelTileFileName(std::get<0>(key), std::get<1>(key), std::get<2>(key));
}

// The level a folder under tiles/ is for, written as LevelTileFileName writes it.
std::optional<int32_t> LevelOfFolder(const std::string& name) {
    int64_t level = 0, unused = 0;
    // Appending "_0" lets the pair parser read a lone number. The comparison with to_string
    // rejects any spelling it would not write, such as "07", and levels above 62 are refused.
    if (!ParseNumberPair(name + "_0", '_', level, unused) || level > 62 ||
        std::to_string(level) != name) {
        return std::nullopt;
    }
    return int32_t(level);
}

// Every tile file under folder/tiles/LEVEL/: GLBs read, .empty files noted.
struct FoundTiles {
    std::map<TileKey, LevelTileFile> glbs;
    std::set<TileKey> empty;
};

void FindTilesOfLevel(const fs::path& path, int32_t level, FoundTiles& found) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path, error)) {
        const std::string name = entry.path().filename().string();
        const bool glb = name.ends_with(".glb");
        int64_t column = 0, row = 0;
        const std::string base = name.substr(0, name.rfind('.'));
        // A name counts only if it ends in .glb or .empty and its base, cut at the last dot, reads
        // as a column and row that TileName writes back identically; anything else in the folder
        // is passed over.
        if ((!glb && !name.ends_with(".empty")) || !ParseNumberPair(base, '_', column, row) ||
            TileName(column, row) != base) {
            continue;
        }
        if (glb) {
            // Each GLB is read during the scan, so a tile lacking its level data stops the rebuild
            // with ReadLevelTile's ToolError.
            found.glbs.emplace(TileKey{level, column, row}, ReadLevelTile(entry.path().string()));
        } else {
            found.empty.insert({level, column, row});
        }
    }
    // With the error_code overload, a folder that cannot be opened yields no entries and sets
    // `error`, which is reported here after the loop.
    if (error) {
        throw ToolError("cannot read " + path.string() + ": " + error.message());
    }
}

FoundTiles FindLevelTiles(const std::string& folder) {
    const fs::path tiles = fs::path(folder) / "tiles";
    std::error_code error;
    FoundTiles found;
    for (const auto& entry : fs::directory_iterator(tiles, error)) {
        // Skips entries whose names are not level numbers, as well as files that happen to have
        // such names.
        if (const auto level = LevelOfFolder(entry.path().filename().string());
            level && entry.is_directory()) {
            FindTilesOfLevel(entry.path(), *level, found);
        }
    }
    if (error) {
        throw ToolError("cannot read " + tiles.string() + ": " + error.message());
    }
    return found;
}

// The sizes of the levels of the quadtree the tiles' run made; throws when
// the stamp records none.
std::vector<LevelSize> SizesOfRun(const json& stamp, const std::string& path,
                                  const LevelSizesOf& sizesOf) {
    try {
        const GridSize raster{stamp.at("raster").at(0).get<int32_t>(),
                              stamp.at("raster").at(1).get<int32_t>()};
        const auto tileSize = stamp.at("tile_size").get<int32_t>();
        // A missing key or wrong type in the stamp throws json::exception. That exception falls
        // through to the same ToolError as a raster or tile size under 2, or a stamp without
        // "levels".
        if (raster.width >= 2 && raster.depth >= 2 && tileSize >= 2 && stamp.contains("levels")) {
            return sizesOf(raster, tileSize);
        }
    } catch (const json::exception&) {
        // told below
    }
    throw ToolError(path +
                    " records no --levels run (asset.extras.tile); was it made by "
                    "gridmesh --levels?");
}

bool InLayout(const std::vector<LevelSize>& sizes, const TileKey& key) {
    const auto& [level, column, row] = key;
    return size_t(level) < sizes.size() && column < sizes[size_t(level)].columns &&
           row < sizes[size_t(level)].rows;
}

// Throws unless the tile at `key` is whole, of the run `stamp` records, in
// its layout and where its name says.
void RequireTileOfRun(const std::string& folder, const TileKey& key, const LevelTileFile& tile,
                      const json& stamp, const std::vector<LevelSize>& sizes) {
    const std::string path = folder + "/" + KeyName(key);
    // The checks run in a fixed order: same run, inside the layout, recorded position equal to the
    // key, then full length; the first that fails gives the message. The layout check also keeps
    // records.set's slot index within its level.
    if (tile.stamp != stamp) {
        throw ToolError(path + " is from another run (" + StampDifferences(tile.stamp, stamp) +
                        "); use an empty folder for each raster and set of options");
    }
    if (!InLayout(sizes, key)) {
        throw ToolError(path + " lies outside its run's " + std::to_string(sizes.size()) +
                        " levels of tiles");
    }
    if (TileKey{tile.level, tile.column, tile.row} != key) {
        throw ToolError(path + " records itself as " +
                        LevelTileFileName(tile.level, tile.column, tile.row) +
                        "; tiles must keep the names they were written with");
    }
    if (!tile.whole) {
        throw ToolError(path +
                        " is not as long as its header says (cut short?); mesh it again "
                        "with --resume");
    }
}

// "tiles/2/1_0.glb is missing (and 3 more)" when tiles were never made.
void RequireEveryTile(const std::string& folder, const std::vector<LevelSize>& sizes,
                      const FoundTiles& found) {
    std::optional<TileKey> first;
    int64_t missing = 0;
    // The scan goes by level, then row, then column, so the tile named is the first missing one in
    // that order. A slot counts as done if it has either a GLB or an .empty marker; four missing
    // tiles give "(and 3 more tiles)".
    for (int32_t level = 0; level < int32_t(sizes.size()); ++level) {
        for (int64_t row = 0; row < sizes[size_t(level)].rows; ++row) {
            for (int64_t column = 0; column < sizes[size_t(level)].columns; ++column) {
                const TileKey key{level, column, row};
                if (!found.glbs.contains(key) && !found.empty.contains(key)) {
                    first = first ? first : key;
                    ++missing;
                }
            }
        }
    }
    if (first) {
        const auto& [level, column, row] = *first;
        throw ToolError(
            folder + "/" + KeyName(*first) + " is missing" +
            (missing > 1 ? " (and " + std::to_string(missing - 1) + " more tiles)" : "") +
            ": mesh it with --levels --level " + std::to_string(level) + " --tiles " +
            std::to_string(column) + "-" + std::to_string(column) + "," + std::to_string(row) +
            "-" + std::to_string(row) + " (--resume keeps the tiles done)");
    }
}

}  // namespace

LevelRecords::LevelRecords(std::vector<LevelSize> levels) : sizes_(std::move(levels)) {
    for (const LevelSize& size : sizes_) {
        // One slot per tile, columns times rows on each level, and every slot stays empty until
        // set.
        levels_.emplace_back(size_t(size.columns * size.rows));
    }
}

void LevelRecords::set(int32_t level, int64_t column, int64_t row, const LevelTileRecord& record) {
    // The slots are row-major: on a level 3 columns wide, column 1 of row 2 is slot 2 * 3 + 1 = 7.
    levels_[size_t(level)][size_t(row * size(level).columns + column)] = record;
}

const std::optional<LevelTileRecord>& LevelRecords::at(int32_t level, int64_t column,
                                                       int64_t row) const {
    // An unset slot is nullopt, which build treats as a tile without a file.
    return levels_[size_t(level)][size_t(row * size(level).columns + column)];
}

std::string LevelTileFileName(int32_t level, int64_t column, int64_t row) {
    // The path is relative to the tileset's folder; build adds the prefix that its JSON file
    // needs.
    return "tiles/" + std::to_string(level) + "/" + TileName(column, row) + ".glb";
}

std::string LevelEmptyFileName(int32_t level, int64_t column, int64_t row) {
    return "tiles/" + std::to_string(level) + "/" + TileName(column, row) + ".empty";
}

LevelTileFile ReadLevelTile(const std::string& path) {
    const GlbJson glb = ReadGlbJson(path);
    const json& document = glb.document;
    LevelTileFile tile;
    tile.whole = glb.whole;
    // The stamp is read outside the try, so a tile without asset.extras.tile gets a null stamp
    // rather than an error, and RequireTileOfRun then compares that null with the first tile's
    // stamp.
    tile.stamp = document.value("/asset/extras/tile"_json_pointer, json());
    try {
        const json& level = document.at("asset").at("extras").at("level");
        tile.level = level.at("level").get<int32_t>();
        tile.column = level.at("column").get<int64_t>();
        tile.row = level.at("row").get<int64_t>();
        tile.record.error = level.at("geometric_error").get<double>();
        tile.record.min = level.at("min").get<std::array<double, 3>>();
        tile.record.max = level.at("max").get<std::array<double, 3>>();
        // An absent region reads as null and stays unset; one that is present but not six numbers
        // throws into the catch below.
        const json region = document.value("/asset/extras/globe/region"_json_pointer, json());
        if (!region.is_null()) {
            const auto r = region.get<std::array<double, 6>>();
            tile.record.region = GlobeRegion{r[0], r[1], r[2], r[3], r[4], r[5]};
        }
    } catch (const json::exception&) {
        throw ToolError("cannot read tile " + path +
                        ": no level, error or bounds (asset.extras.level), or a region that is "
                        "not one (asset.extras.globe.region)");
    }
    return tile;
}

int64_t RebuildLevelTileset(const std::string& folder, const LevelSizesOf& sizesOf,
                            int64_t& tilesetFiles) {
    const FoundTiles found = FindLevelTiles(folder);
    if (found.glbs.empty()) {
        throw ToolError("no level tiles in " + folder + "/tiles (LEVEL/COL_ROW.glb files)");
    }
    // std::map orders TileKey by level, then column, then row, so the stamp comes from the first
    // tile on the lowest level present.
    const auto& [firstKey, firstTile] = *found.glbs.begin();
    const json& stamp = firstTile.stamp;
    const std::vector<LevelSize> sizes =
        SizesOfRun(stamp, folder + "/" + KeyName(firstKey), sizesOf);
    LevelRecords records(sizes);
    for (const auto& [key, tile] : found.glbs) {
        RequireTileOfRun(folder, key, tile, stamp, sizes);
        records.set(tile.level, tile.column, tile.row, tile.record);
    }
    // This runs only after every GLB has passed, so a folder holding both a stray tile and missing
    // tiles reports the stray tile first.
    RequireEveryTile(folder, sizes, found);
    // tilesetFiles receives the number of JSON files written; the value returned counts only the
    // GLBs found, not the .empty markers.
    tilesetFiles = WriteLevelTileset(folder, records);
    return int64_t(found.glbs.size());
}

int64_t WriteLevelTileset(const std::string& folder, const LevelRecords& records) {
    TilesetFiles files(folder, records);
    // Starts at the single root tile with no prefix and as a file root, so level 0 stays in
    // tileset.json.
    const std::optional<Subtree> tree = files.build(0, 0, 0, "", true);
    if (!tree) {
        // build yields nothing only when no tile in any level has a file.
        throw ToolError("no tiles to write a tileset of: every tile is all holes");
    }
    // Seen from far enough for the whole raster to shrink to a few pixels,
    // leaving the root out loses at most its largest extent.
    const double whole =
        std::max({tree->max[0] - tree->min[0], tree->max[2] - tree->min[2], tree->error, 1e-6});
    files.write((fs::path(folder) / "tileset.json").string(), *tree, whole);
    return files.files();
}

}  // namespace gridmesh::tool
