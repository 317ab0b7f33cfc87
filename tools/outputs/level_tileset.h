// The tileset of a level-of-detail quadtree: each tile's geometric error is
// its measured one, refinement replaces a tile by its children, and every
// few levels a subtree goes to a tileset file of its own, so that no file
// grows with the raster.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/globe_frame.h"

namespace gridmesh::tool {

// What the tileset needs of one written tile.
struct LevelTileRecord {
    double error = 0.0;                                // measured, in the positions' units
    std::array<double, 3> min{}, max{};                // positions + translation, glTF frame
    std::optional<GlobeRegion> region = std::nullopt;  // on the globe: its bounding volume
};

// How many tiles a level has across and down; level 0 (the root) has one.
struct LevelSize {
    int64_t columns = 0, rows = 0;
};

// The records of every tile of every level, absent for a tile with no
// file. Tile (level, column, row) has the children (2·column + i, 2·row + j)
// of the next level that exist.
class LevelRecords {
public:
    explicit LevelRecords(std::vector<LevelSize> levels);
    void set(int32_t level, int64_t column, int64_t row, const LevelTileRecord& record);
    const std::optional<LevelTileRecord>& at(int32_t level, int64_t column, int64_t row) const;
    int32_t levels() const { return int32_t(sizes_.size()); }
    const LevelSize& size(int32_t level) const { return sizes_[size_t(level)]; }

private:
    std::vector<LevelSize> sizes_;
    std::vector<std::vector<std::optional<LevelTileRecord>>> levels_;
};

// Levels held by one tileset file: its root's and three below.
inline constexpr int32_t kLevelsPerTilesetFile = 4;

// "tiles/LEVEL/COL_ROW.glb", relative to the output folder.
std::string LevelTileFileName(int32_t level, int64_t column, int64_t row);

// "tiles/LEVEL/COL_ROW.empty": the zero-length file that says a tile was
// made and is all holes, so that a tile not made yet is told from it.
std::string LevelEmptyFileName(int32_t level, int64_t column, int64_t row);

// What a level tile's GLB records: the run it is of (asset.extras.tile),
// where it lies in the quadtree and its record for the tileset, as the run
// computed it (asset.extras.level: measured error, positions' bounds plus the
// node's translation; asset.extras.globe.region on the globe), and whether
// the file is whole.
struct LevelTileFile {
    nlohmann::json stamp;
    int32_t level = 0;
    int64_t column = 0, row = 0;
    LevelTileRecord record;
    bool whole = false;
};
LevelTileFile ReadLevelTile(const std::string& path);

// Writes the tileset of the level tiles under `folder` as a run over every
// tile writes it, from their files alone. Throws ToolError naming the tile
// when one is missing (neither its GLB nor its .empty file), not whole, of
// another run, or not where its name says. Returns the number of tiles with
// a GLB; `tilesetFiles` gets the number of tileset files. `sizesOf` gives
// the levels of the quadtree over a raster in tiles of a size (the
// layout's, which this folder does not know).
using LevelSizesOf = std::function<std::vector<LevelSize>(GridSize raster, int32_t tileSize)>;
int64_t RebuildLevelTileset(const std::string& folder, const LevelSizesOf& sizesOf,
                            int64_t& tilesetFiles);

// Tiles on the globe are bounded by regions (a parent's around its own and
// its children's), others by boxes.
// Writes folder/tileset.json and folder/subtrees/LEVEL/COL_ROW.json for
// the subtrees below its levels. Returns the number of tileset files.
// Throws ToolError when the root has no file.
int64_t WriteLevelTileset(const std::string& folder, const LevelRecords& records);

}  // namespace gridmesh::tool
