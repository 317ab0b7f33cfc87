#include "tools/outputs/level_tileset.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/tile_box.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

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
    const auto wrapped = [](double longitude) {
        return longitude > std::numbers::pi    ? longitude - kTurn
               : longitude < -std::numbers::pi ? longitude + kTurn
                                               : longitude;
    };
    return {wrapped(r.west), r.south, wrapped(r.east), r.north, r.minHeight, r.maxHeight};
}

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
        if (level % kLevelsPerTilesetFile == 0 && level > 0 && !fileRoot) {
            return externalTileset(level, column, row, prefix);
        }
        const std::optional<LevelTileRecord>& own = records_.at(level, column, row);
        Subtree tree;
        tree.min = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        tree.max = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        json children = json::array();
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
        const json volume = tree.region ? json{{"region", RegionJson(*tree.region)}}
                                        : json{{"box", BoxAround(tree.min, tree.max)}};
        tree.node = {{"boundingVolume", volume}, {"geometricError", tree.error}};
        if (own) {
            tree.node["content"] = {{"uri", prefix + LevelTileFileName(level, column, row)}};
        }
        if (!children.empty()) {
            tree.node["children"] = std::move(children);
        }
        return tree;
    }

    void write(const std::string& path, const Subtree& tree, double geometricError) {
        json root = tree.node;
        root["refine"] = "REPLACE";
        const json tileset = {{"asset", {{"version", "1.1"}, {"generator", "gridmesh"}}},
                              {"geometricError", geometricError},
                              {"root", std::move(root)}};
        const std::string text = tileset.dump() + "\n";
        std::error_code error;
        fs::create_directories(fs::path(path).parent_path(), error);
        OutputFile out(path);
        out.write(text.data(), text.size());
        out.commit();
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
        std::optional<Subtree> tree = build(level, column, row, "../../", true);
        if (!tree) {
            return std::nullopt;
        }
        write((fs::path(folder_) / name).string(), *tree, tree->error);
        tree->node = {{"boundingVolume", tree->node["boundingVolume"]},
                      {"geometricError", tree->error},
                      {"content", {{"uri", prefix + name}}}};
        return tree;
    }

    std::string folder_;
    const LevelRecords& records_;
    int64_t files_ = 0;
};

}  // namespace

LevelRecords::LevelRecords(std::vector<LevelSize> levels) : sizes_(std::move(levels)) {
    for (const LevelSize& size : sizes_) {
        levels_.emplace_back(size_t(size.columns * size.rows));
    }
}

void LevelRecords::set(int32_t level, int64_t column, int64_t row, const LevelTileRecord& record) {
    levels_[size_t(level)][size_t(row * size(level).columns + column)] = record;
}

const std::optional<LevelTileRecord>& LevelRecords::at(int32_t level, int64_t column,
                                                       int64_t row) const {
    return levels_[size_t(level)][size_t(row * size(level).columns + column)];
}

std::string LevelTileFileName(int32_t level, int64_t column, int64_t row) {
    return "tiles/" + std::to_string(level) + "/" + TileName(column, row) + ".glb";
}

int64_t WriteLevelTileset(const std::string& folder, const LevelRecords& records) {
    TilesetFiles files(folder, records);
    const std::optional<Subtree> tree = files.build(0, 0, 0, "", true);
    if (!tree) {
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
