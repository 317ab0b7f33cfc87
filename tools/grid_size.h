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

}  // namespace gridmesh::tool
