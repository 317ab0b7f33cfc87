// Grid dimensions and the limits a grid must meet before anything is
// allocated for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gridmesh::tool {

struct GridSize {
    int32_t width = 0;  // samples per row (x)
    int32_t depth = 0;  // rows (z)

    int64_t samples() const { return int64_t{width} * depth; }
    int64_t cells() const { return int64_t{width - 1} * (depth - 1); }
    bool operator==(const GridSize&) const = default;
};

// Throws ToolError, naming `source`, when the grid has fewer than 2 samples
// along either side, or when its job indices (width * depth) or triangle
// entries (6 * cells) do not fit the job's signed 32-bit index range.
void CheckGridSize(GridSize size, std::string_view source);

// Parses "WxD" (e.g. "4096x4096"); nullopt when malformed or not positive.
std::optional<GridSize> ParseGridSize(std::string_view text);

std::string FormatGridSize(GridSize size);

// The largest --tile-size whose tile, apron included, fits one run:
// 6 * (N + 1)^2 triangle entries stay within the signed 32-bit range.
constexpr int32_t kMaxTileSize = 18917;
// The size suggested for rasters beyond one run: about 1 GB of arrays a tile.
constexpr int32_t kSuggestedTileSize = 4097;

// Size check for rasters meshed in one run: CheckGridSize, with a pointer to
// --tile-size when only the run's limits are in the way.
void CheckSingleRunGridSize(GridSize size, std::string_view source);
// Size check for tiled rasters: at least one cell; no upper limit.
void CheckTiledGridSize(GridSize size, std::string_view source);

}  // namespace gridmesh::tool
