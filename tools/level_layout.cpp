/*
 * Places each detail level's tiles on the raster and sets how far each level's mesh may be
 * simplified. The constructor makes the root level cover the finest tile grid. area scales tile
 * positions by a level's stride. grid grows that area by one level sample per side for meshing and
 * records where the tile sits inside it.
 */
#include "tools/level_layout.h"

namespace gridmesh::tool {

std::optional<double> LevelBudget(int64_t stride, std::optional<double> maxError, double spacing) {
    if (stride == 1) {
        return maxError;
    }
    return double(stride) * std::max(maxError.value_or(0.0), spacing / 4.0);
}

LevelLayout::LevelLayout(GridSize raster, int32_t tileSize)
    : raster_(raster), tileStep_(tileSize - 1) {
    const TileLayout finest(raster, tileSize);
    finestColumns_ = finest.columns();
    finestRows_ = finest.rows();
    // 5 columns and 3 rows give finest_ 3, since 8 is the first power of two at least 5.
    while ((int64_t{1} << finest_) < std::max(finestColumns_, finestRows_)) {
        ++finest_;
    }
}

int64_t LevelLayout::tiles() const {
    int64_t total = 0;
    for (int32_t level = 0; level < levels(); ++level) {
        total += columns(level) * rows(level);
    }
    return total;
}

PixelWindow LevelLayout::area(int32_t level, int64_t column, int64_t row) const {
    const int64_t span = stride(level) * tileStep_;
    const int64_t x = column * span, z = row * span;
    // Both borders are included, so neighbouring tiles share their border sample. With tileStep_
    // 256 and stride 2, column 1 spans samples 512 to 1024.
    const int64_t xEnd = std::min(x + span, int64_t{raster_.width} - 1);
    const int64_t zEnd = std::min(z + span, int64_t{raster_.depth} - 1);
    return {int32_t(x), int32_t(z), int32_t(xEnd - x + 1), int32_t(zEnd - z + 1)};
}

// The axis from `first` to `last` grown by one step on each side, within
// the raster's `samples`.
SampledAxis LevelLayout::Axis(int64_t first, int64_t last, int64_t step, int32_t samples) const {
    const int64_t grownLast = std::min(last + step, int64_t{samples} - 1);
    // A side grows only where the raster goes on past it, and the grown end stops at the raster's
    // last sample.
    return {first >= step ? first - step : first, step, last < samples - 1 ? grownLast : last};
}

LevelGrid LevelLayout::grid(int32_t level, int64_t column, int64_t row) const {
    const PixelWindow tile = area(level, column, row);
    const int64_t step = stride(level);
    LevelGrid grid;
    grid.x = Axis(tile.x, tile.x + tile.width - 1, step, raster_.width);
    grid.z = Axis(tile.z, tile.z + tile.depth - 1, step, raster_.depth);
    const SampledAxis keptX{tile.x, step, tile.x + tile.width - 1};
    const SampledAxis keptZ{tile.z, step, tile.z + tile.depth - 1};
    // The tile starts at grid index 1 when its axis grew before it, and at 0 otherwise.
    grid.kept = {int32_t(grid.x.first < tile.x), int32_t(grid.z.first < tile.z),
                 int32_t(keptX.count()), int32_t(keptZ.count())};
    return grid;
}

}  // namespace gridmesh::tool
