#include "tools/stages/tiled_refinement.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_map>

#include <meshoptimizer.h>

#include "tools/stages/grid_geometry.h"
#include "tools/stages/triangle_samples.h"

namespace gridmesh::tool {
namespace {

// Triangle t of a list of dense vertex numbers (under 2^21) as one number,
// its corners' rotation kept.
uint64_t TriangleKey(const std::vector<uint32_t>& indices, size_t t) {
    return (uint64_t{indices[3 * t]} << 42) | (uint64_t{indices[3 * t + 1]} << 21) |
           uint64_t{indices[3 * t + 2]};
}

// Reorders a tile's triangles for the GPU's vertex cache, on the tile's own
// thread: the tiles' orders one after the other are the mesh's, with a
// few more misses where they meet than one order over the whole mesh.
void OrderForVertexCache(RefinedTriangles& triangles, int64_t samples) {
    // meshoptimizer wants vertices numbered densely: by first use, through
    // a number for each of the tile's samples.
    std::vector<int32_t> kept;
    std::vector<uint32_t> number(size_t(samples), ~0u);
    std::vector<uint32_t> indices(triangles.corners.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        uint32_t& n = number[size_t(triangles.corners[i])];
        if (n == ~0u) {
            n = uint32_t(kept.size());
            kept.push_back(triangles.corners[i]);
        }
        indices[i] = n;
    }
    if (kept.size() >= size_t{1} << 21) {
        return;  // tiles of over 1448² samples keep the refinement's order
    }
    // It moves triangles whole, their corners' rotation kept: each is found
    // again by its corners to carry its error along.
    const size_t count = triangles.errors.size();
    std::vector<std::pair<uint64_t, double>> errors(count);
    for (size_t t = 0; t < count; ++t) {
        errors[t] = {TriangleKey(indices, t), triangles.errors[t]};
    }
    std::sort(errors.begin(), errors.end());
    meshopt_optimizeVertexCache(indices.data(), indices.data(), indices.size(), kept.size());
    for (size_t t = 0; t < count; ++t) {
        triangles.errors[t] =
            std::lower_bound(errors.begin(), errors.end(), std::pair{TriangleKey(indices, t), -1.0})
                ->second;
        for (size_t k = 0; k < 3; ++k) {
            triangles.corners[3 * t + k] = kept[indices[3 * t + k]];
        }
    }
}

// The grid's heights packed row by row, when there are no vertices to
// read them from.
struct PackedGridHeights {
    const float* heights;
    double operator()(int64_t sample) const { return double(heights[sample]); }
};

// Refines one tile as a grid of its own, its heights copied out of the
// grid's (by the tile's own thread); the triangles' corners numbered in
// the grid again.
template <typename Heights>
RefinedTriangles RefineTile(const MeshView& mesh, Heights heights, SampleWindow window,
                            double maxError) {
    const int64_t width = window.x1 - window.x0 + 1, depth = window.z1 - window.z0 + 1;
    std::vector<float> own(size_t(width * depth));
    for (int64_t z = 0; z < depth; ++z) {
        const int64_t row = (window.z0 + z) * mesh.grid.width + window.x0;
        for (int64_t x = 0; x < width; ++x) {
            own[size_t(z * width + x)] = float(heights(row + x));
        }
    }
    const TileGrid tile{own.data(),
                        width,
                        depth,
                        {window.x0 > 0, window.x1<mesh.grid.width - 1, window.z0> 0,
                         window.z1 < mesh.grid.depth - 1}};
    GreedyTriangulation triangulation(mesh, tile);
    triangulation.refine({maxError, {}}, std::numeric_limits<int64_t>::max());
    RefinedTriangles refined = triangulation.collectTriangles();
    OrderForVertexCache(refined, width * depth);
    for (int32_t& s : refined.corners) {
        const Point p = SampleAt(s, width);
        s = int32_t(window.x0 + p.x + (window.z0 + p.z) * mesh.grid.width);
    }
    return refined;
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

// Reads the whole cell layout (400 MiB at 4097²) unless a hole turns up,
// on every core: a block of cells at a time, without a branch per cell,
// so that it runs at the memory's speed.
bool AllCellsOn(const MeshView& mesh) {
    constexpr size_t kBlock = size_t{1} << 16;
    const size_t cells = mesh.triangles.size() / 6;
    const int32_t* entries = mesh.triangles.data();
    std::atomic<bool> hole{false};
    ForEachInParallel((cells + kBlock - 1) / kBlock,
                      std::max(1u, std::thread::hardware_concurrency()), [&](size_t block) {
                          bool allOn = true;
                          for (size_t c = block * kBlock; c < std::min(cells, (block + 1) * kBlock);
                               ++c) {
                              allOn &= IsOnCell(entries + 6 * c);
                          }
                          if (!allOn) {
                              hole = true;
                          }
                      });
    return !hole;
}

// A triangle's largest vertical error over the samples it covers, summed
// as ForEachSampleIn does; the walk stops, the error then above `limit`,
// as soon as a row passes it.
template <typename Heights>
double TriangleError(int64_t width, Heights heights, const int32_t (&v)[3], double limit) {
    const double corner[3] = {heights(v[0]), heights(v[1]), heights(v[2])};
    TrianglePlane plane;
    double error = 0.0;
    ForEachRowIn(width, v, corner, plane, [&](const TriangleRow& row) {
        if (error > limit) {
            return;
        }
        int64_t weightB = row.weightB, weightC = row.weightC;
        for (int64_t x = row.xLow; x <= row.xHigh;
             ++x, weightB += plane.stepB, weightC += plane.stepC) {
            const double difference =
                heights(row.rowStart + x) - plane.at(double(weightB), double(weightC));
            error = std::max(error, std::abs(difference));
        }
    });
    return error;
}

// Takes out samples that the side rule kept on a side two tiles share. It
// kept them for the profile along that side alone; the triangles on either
// side can often do without some. A sample goes where moving it onto one of
// its neighbours keeps every one of its triangles facing up and within the
// limit (onto the one that leaves the smallest error). Samples are visited
// in sample order, so the result depends on the tiles' triangles alone.
template <typename Heights>
class SeamMerge {
public:
    SeamMerge(GridSize grid, Heights heights, const std::vector<SampleWindow>& tiles,
              double maxError, RefinedTriangles& triangles)
        : width_(grid.width),
          depth_(grid.depth),
          heights_(heights),
          maxError_(maxError),
          triangles_(triangles) {
        columns_.assign(size_t(width_), 0);
        rows_.assign(size_t(depth_), 0);
        for (const SampleWindow& tile : tiles) {
            columns_[size_t(tile.x0)] = tile.x0 > 0;
            rows_[size_t(tile.z0)] = tile.z0 > 0;
        }
    }

    void run() {
        const size_t count = triangles_.errors.size();
        dead_.assign(count, 0);
        for (size_t t = 0; t < count; ++t) {
            for (size_t k = 0; k < 3; ++k) {
                const int32_t s = triangles_.corners[3 * t + k];
                if (Removable(s)) {
                    around_[s].push_back(int32_t(t));
                }
            }
        }
        std::vector<int32_t> samples;
        for (const auto& entry : around_) {
            samples.push_back(entry.first);
        }
        std::sort(samples.begin(), samples.end());
        for (int32_t s : samples) {
            TryRemove(s);
        }
        Compact();
    }

private:
    Point At(int32_t s) const { return SampleAt(s, width_); }
    bool OnColumn(int64_t x) const { return columns_[size_t(x)] != 0; }
    bool OnRow(int64_t z) const { return rows_[size_t(z)] != 0; }
    int32_t* Corners(int32_t t) { return triangles_.corners.data() + 3 * size_t(t); }
    bool Holds(int32_t t, int32_t s) {
        const int32_t* c = Corners(t);
        return c[0] == s || c[1] == s || c[2] == s;
    }

    // On a shared side, not where sides cross nor on the grid's outline.
    bool Removable(int32_t s) const {
        const Point p = At(s);
        return OnColumn(p.x) != OnRow(p.z) && p.x > 0 && p.x < width_ - 1 && p.z > 0 &&
               p.z < depth_ - 1;
    }

    void TryRemove(int32_t v) {
        std::vector<int32_t> star, neighbours;
        for (int32_t t : around_[v]) {
            if (!dead_[size_t(t)] && Holds(t, v)) {
                star.push_back(t);
                for (int k = 0; k < 3; ++k) {
                    if (Corners(t)[k] != v) {
                        neighbours.push_back(Corners(t)[k]);
                    }
                }
            }
        }
        std::sort(star.begin(), star.end());
        star.erase(std::unique(star.begin(), star.end()), star.end());
        std::sort(neighbours.begin(), neighbours.end());
        neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
        // The neighbour that leaves the smallest error, the first on ties.
        int32_t best = -1;
        double bestError = std::numeric_limits<double>::infinity();
        std::vector<std::pair<int32_t, double>> moved, bestMoved;
        for (int32_t target : neighbours) {
            const double error = MovedError(v, target, star, bestError, moved);
            if (error < bestError) {
                best = target;
                bestError = error;
                bestMoved = moved;
            }
        }
        if (best >= 0) {
            MoveOnto(v, best, star, bestMoved);
        }
    }

    // The largest error of v's triangles with v moved onto target (the two
    // on the edge between them gone), each in `moved`; infinity when one
    // would not face up or would leave the limit, or when the largest
    // would reach `bound`, another target's.
    double MovedError(int32_t v, int32_t target, const std::vector<int32_t>& star, double bound,
                      std::vector<std::pair<int32_t, double>>& moved) {
        constexpr double kNo = std::numeric_limits<double>::infinity();
        moved.clear();
        int gone = 0;
        for (int32_t t : star) {
            gone += Holds(t, target);
        }
        if (gone != 2) {
            return kNo;
        }
        for (int32_t t : star) {
            if (!Holds(t, target)) {
                int32_t c[3];
                for (int k = 0; k < 3; ++k) {
                    c[k] = Corners(t)[k] == v ? target : Corners(t)[k];
                }
                if (Orient(At(c[0]), At(c[1]), At(c[2])) <= 0) {
                    return kNo;
                }
                moved.push_back({t, 0.0});
            }
        }
        double worst = 0.0;
        for (auto& [t, error] : moved) {
            int32_t c[3];
            for (int k = 0; k < 3; ++k) {
                c[k] = Corners(t)[k] == v ? target : Corners(t)[k];
            }
            error = TriangleError(width_, heights_, c, std::min(maxError_, bound));
            if (error > maxError_ || error >= bound) {
                return kNo;
            }
            worst = std::max(worst, error);
        }
        return worst;
    }

    void MoveOnto(int32_t v, int32_t target, const std::vector<int32_t>& star,
                  const std::vector<std::pair<int32_t, double>>& moved) {
        for (int32_t t : star) {
            if (Holds(t, target)) {
                dead_[size_t(t)] = 1;
            }
        }
        for (const auto& [t, error] : moved) {
            int32_t* c = Corners(t);
            std::replace(c, c + 3, v, target);
            triangles_.errors[size_t(t)] = error;
            if (Removable(target)) {
                around_[target].push_back(t);
            }
        }
    }

    void Compact() {
        RefinedTriangles kept;
        kept.corners.reserve(triangles_.corners.size());
        kept.errors.reserve(triangles_.errors.size());
        for (size_t t = 0; t < dead_.size(); ++t) {
            if (!dead_[t]) {
                kept.corners.insert(kept.corners.end(), triangles_.corners.begin() + 3 * t,
                                    triangles_.corners.begin() + 3 * t + 3);
                kept.errors.push_back(triangles_.errors[t]);
                kept.maxError = std::max(kept.maxError, triangles_.errors[t]);
            }
        }
        triangles_ = std::move(kept);
    }

    int64_t width_, depth_;
    Heights heights_;
    double maxError_;
    RefinedTriangles& triangles_;
    std::vector<uint8_t> columns_, rows_;  // whether two tiles share each
    std::unordered_map<int32_t, std::vector<int32_t>>
        around_;  // triangles at each removable sample
    std::vector<uint8_t> dead_;
};

}  // namespace

std::vector<SampleWindow> RefinementTiles(GridSize grid, int64_t tileCells) {
    const std::vector<int64_t> xs = SideCuts(grid.width - 1, tileCells);
    const std::vector<int64_t> zs = SideCuts(grid.depth - 1, tileCells);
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

namespace {

template <typename Heights>
RefinedTriangles RefineTiles(GridSize grid, Heights heights, double maxError, int64_t tileCells,
                             unsigned threads) {
    MeshView mesh;  // a tile's triangulation reads only its own heights
    mesh.grid = grid;
    const std::vector<SampleWindow> tiles = RefinementTiles(grid, tileCells);
    std::vector<RefinedTriangles> refined(tiles.size());
    const unsigned workers = std::min<size_t>(
        tiles.size(), threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency()));
    ForEachInParallel(tiles.size(), workers, [&](size_t i) {
        refined[i] = RefineTile(mesh, heights, tiles[i], maxError);
    });
    RefinedTriangles all;
    size_t corners = 0;
    for (const RefinedTriangles& tile : refined) {
        corners += tile.corners.size();
    }
    all.corners.reserve(corners);
    all.errors.reserve(corners / 3);
    for (RefinedTriangles& tile : refined) {
        all.corners.insert(all.corners.end(), tile.corners.begin(), tile.corners.end());
        all.errors.insert(all.errors.end(), tile.errors.begin(), tile.errors.end());
        tile = {};
    }
    SeamMerge(grid, heights, tiles, maxError, all).run();
    return all;
}

}  // namespace

RefinedTriangles RefineInTiles(const MeshView& mesh, double maxError, int64_t tileCells,
                               unsigned threads) {
    return RefineTiles(mesh.grid, VertexHeights{mesh.vertices.data()}, maxError, tileCells,
                       threads);
}

RefinedTriangles RefineInTiles(GridSize grid, std::span<const float> heights, double maxError,
                               int64_t tileCells, unsigned threads) {
    return RefineTiles(grid, PackedGridHeights{heights.data()}, maxError, tileCells, threads);
}

void NumberVerticesByFirstUse(IndexedMesh& mesh) {
    const size_t count = mesh.vertices.size();
    std::vector<unsigned int> remap(count);
    meshopt_optimizeVertexFetchRemap(remap.data(), mesh.indices.data(), mesh.indices.size(), count);
    meshopt_remapIndexBuffer(mesh.indices.data(), mesh.indices.data(), mesh.indices.size(),
                             remap.data());
    const auto reorder = [&](auto& stream) {
        meshopt_remapVertexBuffer(stream.data(), stream.data(), count, sizeof(stream[0]),
                                  remap.data());
    };
    reorder(mesh.vertices);
    reorder(mesh.uvs);
    reorder(mesh.normals);
}

IndexedMesh MeshOfTiles(const MeshView& mesh, double maxError, int64_t tileCells,
                        unsigned threads) {
    IndexedMesh out = MeshOfTriangles(mesh, RefineInTiles(mesh, maxError, tileCells, threads));
    NumberVerticesByFirstUse(out);
    out.cacheOrdered = true;  // each tile's triangles are
    return out;
}

}  // namespace gridmesh::tool
