// The one pipeline every run goes through, window by window:
//   read a window of the raster -> fill (holes, nodata) -> mesh (the job,
//   through the host) -> stages (apron crop, images, simplify, bake, solid
//   base, unused vertices) -> write its files.
// A single run is one window, the whole raster; a tiled run is one window
// per tile, grown by its apron (tiled_run.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/level_layout.h"
#include "tools/options.h"
#include "tools/outputs/glb_compress.h"
#include "tools/outputs/globe_frame.h"
#include "tools/outputs/level_tileset.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/tileset_writer.h"
#include "tools/progress.h"
#include "tools/run_files.h"
#include "tools/stages/level_skirts.h"
#include "tools/stages/tangent_bake.h"

namespace gridmesh::tool {

// Where a run's heights come from, one window at a time.
class HeightReading {
public:
    virtual ~HeightReading() = default;
    // Reads the heights of `window` into `heights`, row by row.
    virtual void read(const PixelWindow& window, std::span<float> heights,
                      const ProgressCallback& progress) = 0;
    // Gives the NaN heights of `window`, already read into `heights`, the
    // heights the fill over the whole raster gives them.
    virtual void fillNoData(const PixelWindow& window, std::span<float> heights,
                            const ProgressCallback& progress) = 0;
};

// A tile of one level of the level-of-detail quadtree (level_layout.h):
// its window is in the level's samples, `stride` raster samples apart.
struct LevelTile {
    int32_t level = 0;
    int64_t column = 0, row = 0;
    int64_t stride = 1;
    LevelGrid grid;                         // the samples meshed, and the tile's among them
    PixelWindow area;                       // the raster samples it stands for
    const nlohmann::json* stamp = nullptr;  // the run's, recorded in asset.extras.tile
};

// What a level tile needs beyond the pipeline's steps: its error measured
// against the full-resolution raster, and the plan of its skirts (from the
// raster alone, so that any tile can be made alone).
class LevelMeasures {
public:
    virtual ~LevelMeasures() = default;
    virtual double measureError(const LevelTile& tile, const IndexedMesh& mesh) = 0;
    virtual SkirtPlan planSkirts(const LevelTile& tile) = 0;
};

// What every window of a run shares.
struct RunInput {
    HeightReading& reading;
    std::string name;  // the input's, in messages and progress labels
    const Georeference* georeference = nullptr;
    host::Float3 scale;
    MeshFormat format = MeshFormat::Glb;
    // A single run shows each stage on the progress line; a tiled run shows
    // the tile alone.
    bool showsStages = false;
    // A tiled run's tiles placed on the globe; null: the local frame.
    const GlobeFrame* globe = nullptr;
    // A run of levels of detail's; null for every other run.
    LevelMeasures* levels = nullptr;
};

// One window of the raster.
struct MeshedWindow {
    PixelWindow meshed;  // read and meshed: the apron included
    PixelWindow kept;    // written: the whole of `meshed` in a single run
    std::string name;    // in messages: the input's name, with the tile's
    // A tile's stamp: its apron is cut away, its GLB records the stamp and
    // is placed at the tile's offset, and no file is written when every
    // cell is a hole. Null in a single run.
    const TileStamp* tile = nullptr;
    // A level tile: `meshed` and `kept` are in its grid's samples, which its
    // HeightReading reads. Its mesh is simplified to its level's budget
    // (LevelBudget), measured, skirted and stamped with its level. Null
    // otherwise.
    const LevelTile* level = nullptr;
};

struct StageTimes {
    double read = 0, mesh = 0, simplify = 0, bake = 0, write = 0, normalMap = 0, hillshade = 0,
           slope = 0;
};

// How an STL or 3MF model's millimetres relate to the mesh's units.
struct PrintScale {
    float millimetresPerUnit = 1.0f;
    float verticalFactor = 1.0f;  // --z-factor: heights over the horizontal scale
    Float3 sizeMillimetres{};     // the written model's extent along x, y and z
};

// What the pipeline did with one window, for the run's summary.
struct WindowRecord {
    GridSize grid;  // the kept samples
    int64_t triangles = 0;
    unsigned threads = 0;
    uint64_t meshBytes = 0;
    bool allHoles = false;  // a tile without an on cell: it has no files
    StageTimes times;
    std::optional<IndexedMesh> simplified;
    std::optional<IndexedMesh> solid;
    std::optional<CompressedGlbSizes> compressed;
    std::optional<PositionSteps> steps;            // the compressed file's
    std::optional<TangentSpaceMap> normalTexture;  // baked for the simplified mesh
    std::vector<uint8_t> normalTexturePng;
    std::optional<PrintScale> print;
    // A level tile's: its measured error (its mesh, skirts included, is
    // `simplified`), and its record for the tileset as its file records it.
    std::optional<double> levelError;
    std::optional<LevelTileRecord> level;
};

// Reads, fills, meshes, runs the stages on and writes one window, on
// `mesh` (sized for window.meshed, every cell on) into `files`, and commits
// them: every file whole, or none.
WindowRecord MeshWindow(const Options& options, const RunInput& input, const MeshedWindow& window,
                        host::GridMesh& mesh, RunFiles& files, const host::JobLibrary& library,
                        Progress& progress);

// MeshWindow in two halves for a level tile, so that one tile's file can be
// written on a second thread while the next tile is meshed. The first runs
// every step up to the file; the second, for a tile not all holes, places
// the tile, writes its file and commits it. It reads nothing of the job's
// arrays but `mesh`'s scale, and nothing of `input`'s reading or measures.
WindowRecord MeshLevelWindow(const Options& options, const RunInput& input,
                             const MeshedWindow& window, host::GridMesh& mesh, RunFiles& files,
                             const host::JobLibrary& library, Progress& progress);
void WriteLevelWindow(const Options& options, const RunInput& input, const MeshedWindow& window,
                      host::GridMesh& mesh, RunFiles& files, Progress& progress,
                      WindowRecord& record);

}  // namespace gridmesh::tool
