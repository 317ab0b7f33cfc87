#include "tools/inputs/nodata_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

constexpr int32_t kSide = 2 * kFillReach + 1;

// 1 / (dx^2 + dz^2) over the fill's square; the centre is never used.
constexpr std::array<std::array<double, kSide>, kSide> FillWeights() {
    std::array<std::array<double, kSide>, kSide> weights{};
    for (int32_t dz = -kFillReach; dz <= kFillReach; ++dz) {
        for (int32_t dx = -kFillReach; dx <= kFillReach; ++dx) {
            const int32_t squared = dx * dx + dz * dz;
            weights[size_t(dz + kFillReach)][size_t(dx + kFillReach)] =
                squared == 0 ? 0.0 : 1.0 / double(squared);
        }
    }
    return weights;
}
constexpr auto kWeights = FillWeights();

// The valid heights of the grid's rows z - kFillReach to z + kFillReach,
// counted per column as z moves down, so that a sample deep inside a void
// is known to have no valid neighbour without visiting its square.
class ValidCounts {
public:
    explicit ValidCounts(int32_t width) : columns_(size_t(width), 0), sums_(size_t(width) + 1, 0) {}

    void add(const float* row, int32_t step) {
        for (size_t x = 0; x < columns_.size(); ++x) {
            columns_[x] += std::isnan(row[x]) ? 0 : step;
        }
    }
    // Running sums along the row, for inSquare.
    void sumColumns() {
        for (size_t x = 0; x < columns_.size(); ++x) {
            sums_[x + 1] = sums_[x] + columns_[x];
        }
    }
    int64_t inSquare(int32_t x) const {
        const int32_t last = int32_t(columns_.size()) - 1;
        return sums_[size_t(std::min(x + kFillReach, last)) + 1] -
               sums_[size_t(std::max(x - kFillReach, 0))];
    }

private:
    std::vector<int32_t> columns_;
    std::vector<int64_t> sums_;
};

float WeightedMean(GridSize grid, std::span<const float> heights, int32_t x, int32_t z) {
    double sum = 0.0, weights = 0.0;
    for (int32_t dz = -kFillReach; dz <= kFillReach; ++dz) {
        const int32_t row = z + dz;
        if (row < 0 || row >= grid.depth) {
            continue;
        }
        const float* samples = heights.data() + size_t(row) * size_t(grid.width);
        for (int32_t dx = -kFillReach; dx <= kFillReach; ++dx) {
            const int32_t column = x + dx;
            if (column < 0 || column >= grid.width || std::isnan(samples[column])) {
                continue;
            }
            const double weight = kWeights[size_t(dz + kFillReach)][size_t(dx + kFillReach)];
            sum += weight * double(samples[column]);
            weights += weight;
        }
    }
    return float(sum / weights);
}

// Row z with its NaN heights filled, into `filled`; false when it has none.
bool FillRow(GridSize grid, std::span<const float> heights, int32_t z, ValidCounts& counts,
             std::vector<float>& filled) {
    const float* row = heights.data() + size_t(z) * size_t(grid.width);
    if (std::none_of(row, row + grid.width, [](float h) { return std::isnan(h); })) {
        return false;
    }
    counts.sumColumns();
    filled.assign(row, row + grid.width);
    for (int32_t x = 0; x < grid.width; ++x) {
        if (std::isnan(row[x])) {
            filled[size_t(x)] =
                counts.inSquare(x) == 0 ? kFarFillHeight : WeightedMean(grid, heights, x, z);
        }
    }
    return true;
}

}  // namespace

int64_t CutNoDataHoles(GridSize grid, std::span<const float> heights,
                       std::span<uint8_t> cellFlags) {
    const size_t width = size_t(grid.width), cellsPerRow = width - 1;
    int64_t missing = 0;
    for (size_t z = 0; z < size_t(grid.depth); ++z) {
        const float* row = heights.data() + z * width;
        for (size_t x = 0; x < width; ++x) {
            if (!std::isnan(row[x])) {
                continue;
            }
            ++missing;
            // The sample is a corner of up to four cells.
            for (size_t cz = z == 0 ? 0 : z - 1; cz <= z && cz + 1 < size_t(grid.depth); ++cz) {
                for (size_t cx = x == 0 ? 0 : x - 1; cx <= x && cx < cellsPerRow; ++cx) {
                    cellFlags[cz * cellsPerRow + cx] = 0;
                }
            }
        }
    }
    return missing;
}

// Every filled height is computed from the heights as read: a filled row
// waits in a ring of kFillReach + 1 rows until no later row's square
// reaches it, and only then replaces the row in `heights`.
void FillNoData(GridSize grid, std::span<float> heights, const ProgressCallback& progress) {
    const size_t width = size_t(grid.width);
    const auto rowAt = [&](int32_t z) { return heights.data() + size_t(z) * width; };
    ValidCounts counts(grid.width);
    std::array<std::vector<float>, kFillReach + 1> ring;
    std::array<bool, kFillReach + 1> ringFilled{};
    const auto commit = [&](int32_t z) {
        const size_t slot = size_t(z % (kFillReach + 1));
        if (ringFilled[slot]) {
            std::copy(ring[slot].begin(), ring[slot].end(), rowAt(z));
            ringFilled[slot] = false;
        }
    };
    for (int32_t z = 0; z < std::min(kFillReach, grid.depth); ++z) {
        counts.add(rowAt(z), 1);
    }
    for (int32_t z = 0; z < grid.depth; ++z) {
        const int32_t leaving = z - kFillReach - 1, entering = z + kFillReach;
        if (leaving >= 0) {
            counts.add(rowAt(leaving), -1);
            commit(leaving);
        }
        if (entering < grid.depth) {
            counts.add(rowAt(entering), 1);
        }
        const size_t slot = size_t(z % (kFillReach + 1));
        ringFilled[slot] = FillRow(grid, heights, z, counts, ring[slot]);
        if (progress) {
            progress(double(z + 1) / grid.depth);
        }
    }
    for (int32_t z = std::max(grid.depth - kFillReach - 1, 0); z < grid.depth; ++z) {
        commit(z);
    }
}

void FillNoDataOrRefuse(GridSize grid, std::span<float> heights, std::string_view source,
                        const ProgressCallback& progress) {
    if (std::all_of(heights.begin(), heights.end(), [](float h) { return std::isnan(h); })) {
        throw ToolError(std::string(source) + ": every height is nodata");
    }
    FillNoData(grid, heights, progress);
}

}  // namespace gridmesh::tool
