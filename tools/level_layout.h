// The level-of-detail quadtree over a tiled run's tiles.
//
// Level 0 is the root; the finest level holds the tiles of tile_layout.h
// as they are. A tile (level, column, row) covers its four children at the
// next level, (2·column + i, 2·row + j), those that exist. Each level takes
// every second sample of the level below: at level L the samples are
// `stride(L) = 2^(finest − L)` raster samples apart, counted from the
// raster's first one. Tile borders fall on multiples of that stride, so
// every vertex of a parent is a sample of its children and neighbouring
// tiles of one level share the samples of their common border. Where the
// raster's last column or row is no multiple of the stride away, it is
// taken as one more, nearer sample, so that every level reaches the
// raster's edges exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

// Raster positions first, first + step, ..., the last of them `last`
// (nearer than a step to the one before it when the stride does not fit).
struct SampledAxis {
    int64_t first = 0, step = 1, last = 0;

    int64_t count() const { return (last - first + step - 1) / step + 1; }
    int64_t at(int64_t i) const { return std::min(first + i * step, last); }
};

// A tile's samples at its level: the axes of the grid the job meshes (the
// tile grown by one sample of its level on each side that has raster), and
// where the tile itself lies in that grid.
struct LevelGrid {
    SampledAxis x, z;
    PixelWindow kept;  // in the grid's sample indices

    GridSize grid() const { return {int32_t(x.count()), int32_t(z.count())}; }
};

// The vertical error a level's tiles are simplified to; none: the grid is
// kept as it is. The finest level (stride 1) takes --max-error as given,
// exact without it. A coarser level, whose samples lie `stride` raster
// samples apart, takes stride times --max-error or a quarter of the
// raster's sample spacing (`spacing`, in output units), whichever is
// larger: the budget doubles per level as the spacing does, and a coarse
// tile, shown only until its children load, drops the samples that barely
// change its shape (web globes' terrain levels carry errors of about a
// quarter of their spacing). Its error is still measured, and the skirts
// of the finer tiles beside it reach down by this budget.
std::optional<double> LevelBudget(int64_t stride, std::optional<double> maxError, double spacing);

class LevelLayout {
public:
    LevelLayout(GridSize raster, int32_t tileSize);

    GridSize raster() const { return raster_; }
    // Levels from the root (0) to the finest (levels() − 1).
    int32_t levels() const { return finest_ + 1; }
    int32_t finest() const { return finest_; }
    int64_t stride(int32_t level) const { return int64_t{1} << (finest_ - level); }
    int64_t columns(int32_t level) const { return Divide(finestColumns_, stride(level)); }
    int64_t rows(int32_t level) const { return Divide(finestRows_, stride(level)); }
    int64_t tiles() const;  // over every level

    // The raster samples tile (level, column, row) covers.
    PixelWindow area(int32_t level, int64_t column, int64_t row) const;
    // The samples it is meshed from.
    LevelGrid grid(int32_t level, int64_t column, int64_t row) const;

private:
    static int64_t Divide(int64_t count, int64_t stride) { return (count + stride - 1) / stride; }
    SampledAxis Axis(int64_t first, int64_t last, int64_t step, int32_t samples) const;

    GridSize raster_;
    int64_t tileStep_;  // raster samples from one tile border to the next
    int64_t finestColumns_, finestRows_;
    int32_t finest_ = 0;
};

}  // namespace gridmesh::tool
