#include "tools/stages/tiled_refinement.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <thread>

namespace gridmesh::tool {
namespace {

// Sample positions 0 = p_0 < p_1 < ... < p_n = last of n spans as equal as
// whole numbers allow, n the fewest of at most `span` each.
std::vector<int64_t> EvenSplits(int64_t last, int64_t span) {
    const int64_t parts = std::max<int64_t>(1, (last + span - 1) / span);
    std::vector<int64_t> splits;
    for (int64_t i = 0; i <= parts; ++i) {
        splits.push_back(i * last / parts);
    }
    return splits;
}

bool AllCellsOn(const MeshView& mesh) {
    for (size_t first = 0; first + 6 <= mesh.triangles.size(); first += 6) {
        if (!IsOnCell(mesh.triangles.data() + first)) {
            return false;
        }
    }
    return true;
}

RefinedTriangles RefineTile(const MeshView& mesh, const float* heights, SampleWindow window,
                            double maxError) {
    GreedyTriangulation triangulation(mesh, heights, window);
    triangulation.refine({maxError, {}}, std::numeric_limits<int64_t>::max());
    return triangulation.collectTriangles();
}

// Calls work(i) for i in [0, count) on `workers` threads, the calling one
// included; the first exception thrown is rethrown here.
template <typename Work>
void ForEachInParallel(size_t count, unsigned workers, Work&& work) {
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto run = [&] {
        for (size_t i = next++; i < count && !failed; i = next++) {
            try {
                work(i);
            } catch (...) {
                if (!failed.exchange(true)) {
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < workers; ++t) {
        threads.emplace_back(run);
    }
    run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

std::vector<SampleWindow> RefinementTiles(GridSize grid, int64_t tileCells) {
    const std::vector<int64_t> xs = EvenSplits(grid.width - 1, tileCells);
    const std::vector<int64_t> zs = EvenSplits(grid.depth - 1, tileCells);
    std::vector<SampleWindow> tiles;
    for (size_t j = 0; j + 1 < zs.size(); ++j) {
        for (size_t i = 0; i + 1 < xs.size(); ++i) {
            tiles.push_back({xs[i], zs[j], xs[i + 1], zs[j + 1]});
        }
    }
    return tiles;
}

bool RefinesInTiles(const MeshView& mesh, const SimplifyLimits& limits, int64_t tileCells) {
    return limits.maxError && !limits.maxTriangles &&
           (mesh.grid.width - 1 > tileCells || mesh.grid.depth - 1 > tileCells) && AllCellsOn(mesh);
}

RefinedTriangles RefineInTiles(const MeshView& mesh, double maxError, int64_t tileCells,
                               unsigned threads) {
    const std::vector<float> heights = PackedHeights(mesh);
    const std::vector<SampleWindow> tiles = RefinementTiles(mesh.grid, tileCells);
    std::vector<RefinedTriangles> refined(tiles.size());
    const unsigned workers = std::min<size_t>(
        tiles.size(), threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()));
    ForEachInParallel(tiles.size(), workers, [&](size_t i) {
        refined[i] = RefineTile(mesh, heights.data(), tiles[i], maxError);
    });
    RefinedTriangles all;
    size_t corners = 0;
    for (const RefinedTriangles& tile : refined) {
        corners += tile.corners.size();
    }
    all.corners.reserve(corners);
    for (RefinedTriangles& tile : refined) {
        all.corners.insert(all.corners.end(), tile.corners.begin(), tile.corners.end());
        all.maxError = std::max(all.maxError, tile.maxError);
        tile = {};
    }
    return all;
}

}  // namespace gridmesh::tool
