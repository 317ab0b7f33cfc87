// The gridmesh command's vocabulary: the types and the few small helpers
// that its rooms share. inputs/, stages/ and outputs/ include this header,
// their own folder's headers and outside libraries, never each other; only
// the run (tools/ itself: the command, the pipeline, the tiled run) wires
// them together. What each declaration is implemented in is named above it.
#pragma once

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/gridmesh_host.h"

namespace gridmesh::tool {

// Vertices, texture coordinates and normals as the host's arrays hold them.
using host::Float2;
using host::Float3;

// ---------------------------------------------------------------------------
// Errors and exit status (tool_error.cpp)

// Bad input file, unwritable output, a failed run: exit status 1.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that makes no sense (detected after parsing): exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Text of errno `code`, for messages about files.
std::string SystemErrorText(int code);

// `message` as one line: each run of line breaks (and the white space around
// it) becomes a single space, and leading and trailing breaks are dropped, so
// every error stays the single "gridmesh: error: ..." line the command promises.
std::string OneLine(std::string_view message);

// Called by a long step (a reader, a fill, a writer) with the fraction done
// so far; the run shows it (progress.h).
using ProgressCallback = std::function<void(double fraction)>;

// ---------------------------------------------------------------------------
// File names (file_name.cpp)

// True when the file name in `path` (the part after the last '/') ends in
// `extension` (such as ".png", given in lower case), in any case, with at
// least one character before it: "out/Terrain.GLB" has ".glb", "dir/.glb"
// and "a.glb/b" do not.
bool HasExtension(std::string_view path, std::string_view extension);

// ---------------------------------------------------------------------------
// Grids, windows and the limits a grid must meet before anything is
// allocated for it (grid_size.cpp)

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

// Called by a reader with the grid size a file declares (or the raw size
// given), before it allocates anything for it; throws to refuse the file.
// `path` is the file's, for the message. CheckGridSize fits.
using SizeCheck = std::function<void(GridSize size, std::string_view path)>;

// A region of the raster in pixels: first column and row, width and depth.
struct PixelWindow {
    int32_t x = 0, z = 0, width = 0, depth = 0;
};

// ---------------------------------------------------------------------------
// What the readers are asked for

// How a PNG's pixels hold heights: grey values (mapped to [0, 1]), or the
// web-map elevation tiles' RGB encodings, in metres:
//   terrain-rgb: -10000 + (R * 256 * 256 + G * 256 + B) * 0.1
//   terrarium:   R * 256 + G + B / 256 - 32768
enum class HeightEncoding { Grey, TerrainRgb, Terrarium };

// Which part of a GDAL raster becomes the grid.
struct RasterRequest {
    int band = 1;                                 // 1-based
    std::optional<PixelWindow> window;            // pixels of the raster
    std::optional<std::array<double, 4>> bounds;  // minX, minY, maxX, maxY in the raster's CRS
    std::string boundsCrs = {};  // the CRS of `bounds` when not the raster's ("EPSG:4326"...)
};

// Where the grid lies on the earth, for true scale and for putting the mesh
// back in place.
struct Georeference {
    // Coordinates (in the CRS) of the centre of grid sample (0, 0).
    double originX = 0, originY = 0;
    // CRS units from one column to the next (east) and one row to the next
    // (south), both positive.
    double cellX = 0, cellZ = 0;
    // Metres per cell along x and z: the cell size with the CRS's linear
    // unit converted, or for a geographic CRS the ellipsoid's metres per
    // degree at the grid's centre latitude. 0 when the CRS is unknown.
    double metresX = 0, metresZ = 0;
    bool geographic = false;
    std::string crsWkt;        // empty when the file names no CRS
    std::optional<int> epsg;   // when the CRS has an EPSG code
    std::string verticalUnit;  // the band's unit ("m", "ft"...), may be empty
};

// GDAL, which the raster reader and the GeoTIFF writer share (gdal_start.cpp).

// Registers GDAL's drivers and routes its messages (and PROJ's) as below;
// once per process, before any other GDAL call.
void StartGdal();

// GDAL's warnings are dropped unless `verbose`, when they go to stderr as
// "gridmesh: warning: ..." lines. Errors always become the ToolError of the
// call that failed.
void SetGdalVerbose(bool verbose);

// GDAL's own text for the failure it last reported on this thread, or
// `fallback`; taking it clears it.
std::string TakeGdalError(const std::string& fallback);
// Forgets it, before a call whose failure is to be told apart.
void ClearGdalError();

// ---------------------------------------------------------------------------
// Tiles (tile_layout.cpp)
//
// Tile column i holds raster columns i*(N-1) to i*(N-1)+N-1 (fewer in the
// last one), and likewise for rows, so neighbouring tiles repeat the column
// or row where they meet. Each is meshed with a one-sample apron on each
// side that has a neighbour, so that its normals are those of the whole
// raster; at the raster's own edges the job's clamping gives the same
// normals as the single run. The apron is cut away again before writing.

// Inclusive ranges of tile columns and rows, as "C0-C1,R0-R1". Counted in
// 64 bits, as every tile count is: a raster within one tile of the 32-bit
// limit on a side would overflow the sums on the way.
struct TileRange {
    int64_t firstColumn = 0, lastColumn = 0, firstRow = 0, lastRow = 0;

    int64_t tiles() const { return (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1); }
};

std::optional<TileRange> ParseTileRange(std::string_view text);

// Parses two whole numbers of at least 0 joined by `separator` ("3_7").
bool ParseNumberPair(std::string_view text, char separator, int64_t& first, int64_t& second);

class TileLayout {
public:
    TileLayout(GridSize raster, int32_t tileSize) : raster_(raster), step_(tileSize - 1) {}

    GridSize raster() const { return raster_; }
    int64_t columns() const { return Count(raster_.width); }
    int64_t rows() const { return Count(raster_.depth); }
    int64_t tiles() const { return columns() * rows(); }
    bool contains(int64_t column, int64_t row) const {
        return column >= 0 && row >= 0 && column < columns() && row < rows();
    }

    // The raster samples tile (column, row) holds, in grid coordinates.
    PixelWindow tile(int64_t column, int64_t row) const;
    // The same grown by the apron: one sample wherever the raster goes on.
    PixelWindow withApron(int64_t column, int64_t row) const;

private:
    int64_t Count(int32_t samples) const { return (int64_t{samples} - 1 + step_ - 1) / step_; }

    GridSize raster_;
    int32_t step_;
};

// "COL_ROW": a tile's name, the numbers without leading zeros.
std::string TileName(int64_t column, int64_t row);

// "tiles/COL_ROW.glb": a tile's file under the output folder.
std::string TileFileName(int64_t column, int64_t row);

// ---------------------------------------------------------------------------
// Images: how normals become pixels (normal_texel.cpp), where the sun is

// How a normal (x east, y up, z south) is laid out in the pixel:
//   OpenGl    tangent space of the heightfield: R east, G north, B up
//             (glTF's normal textures use the same layout)
//   DirectX   R east, G south, B up
//   WorldYUp  R x, G y, B z, the world vector as it is
enum class NormalMapConvention { OpenGl, DirectX, WorldYUp };

// "opengl", "directx" or "world-y-up"; nullopt otherwise.
std::optional<NormalMapConvention> ParseNormalMapConvention(std::string_view text);

// The normal's components in the order R, G, B of `convention`.
Float3 NormalMapTexel(Float3 normal, NormalMapConvention convention);

// Maps a normal component from [-1, 1] to [0, 255], rounding to nearest;
// anything outside the range (or NaN) is clamped.
uint8_t NormalComponentToByte(float component);

struct Sun {
    double azimuth = 315.0;  // degrees clockwise from north
    double altitude = 45.0;  // degrees above the horizon
};

// libpng reports errors through a callback that must not return. The trap
// keeps the message and jumps back to the setjmp of the function that made
// the libpng call; such functions create no C++ objects between their
// setjmp and the call, so the jump skips no destructor. (png_error_trap.cpp;
// the readers and the writers of PNG both use it.)
struct PngErrorTrap {
    std::jmp_buf jump;
    char message[160] = "";
};

}  // namespace gridmesh::tool

// libpng's own handle, named here so that this header need not include png.h.
struct png_struct_def;

namespace gridmesh::tool {

// The error and warning callbacks to give png_create_read_struct and
// png_create_write_struct, with a PngErrorTrap as their error pointer.
[[noreturn]] void TrapPngError(png_struct_def* png, const char* text);
void IgnorePngWarning(png_struct_def* png, const char* text);

// ---------------------------------------------------------------------------
// Meshes

// A vertex tangent: the direction of increasing u, and in w the sign that
// turns cross(normal, tangent) into the direction of decreasing v.
struct Float4 {
    float x, y, z, w;
};

// The job's output arrays for one grid, as the host holds them, or a mesh
// made from them with its own vertices and a triangle list: what the
// stages and the writers take.
struct MeshView {
    GridSize grid;
    std::span<const Float3> vertices;  // grid.samples() each, or any number with a triangle list
    std::span<const Float2> uvs;
    std::span<const Float3> normals;
    std::span<const int32_t> triangles;  // six per cell; all zero for a cell that is off
    std::span<const uint32_t> triangleList =
        {};  // when not empty: three per triangle, used instead
    // Vertices, uvs and normals may be fewer than grid.samples() when unused
    // ones have been dropped; the triangles index into what is there.
    // glTF only, both or neither: one tangent per vertex (TANGENT) and the
    // PNG of the material's tangent-space normalTexture.
    std::span<const Float4> tangents = {};
    std::span<const uint8_t> normalTexturePng = {};
};

// A cell is on when its six triangle entries are not all zero. The one test
// of it: every step that skips off cells asks here.
inline bool IsOnCell(const int32_t* entries) {
    return (entries[0] | entries[1] | entries[2] | entries[3] | entries[4] | entries[5]) != 0;
}

// Calls visit(entries) with the six triangle entries of each on cell, in
// cell order; off cells are skipped.
template <typename Visit>
void ForEachOnCell(std::span<const int32_t> triangles, Visit&& visit) {
    for (size_t first = 0; first + 6 <= triangles.size(); first += 6) {
        const int32_t* entries = triangles.data() + first;
        if (IsOnCell(entries)) {
            visit(entries);
        }
    }
}

// Calls visit(x, z) for each cell of a grid of columns x rows cells, in
// vertical strips `stripCells` wide, row by row within a strip; with
// `turning`, a strip's odd rows run right to left.
template <typename Visit>
void ForEachCellInStrips(int64_t columns, int64_t rows, int64_t stripCells, bool turning,
                         Visit&& visit) {
    for (int64_t first = 0; first < columns; first += stripCells) {
        const int64_t end = std::min(columns, first + stripCells);
        for (int64_t z = 0; z < rows; ++z) {
            const bool leftward = turning && z % 2 == 1;
            for (int64_t i = first; i < end; ++i) {
                visit(leftward ? first + end - 1 - i : i, z);
            }
        }
    }
}

// Calls visit(entries) with the six triangle entries of each on cell of
// `mesh`, in ForEachCellInStrips' order.
template <typename Visit>
void ForEachOnCellInStripsOf(const MeshView& mesh, int64_t stripCells, bool turning,
                             Visit&& visit) {
    const int64_t columns = mesh.grid.width - 1;
    ForEachCellInStrips(columns, mesh.grid.depth - 1, stripCells, turning,
                        [&](int64_t x, int64_t z) {
                            const int32_t* entries = mesh.triangles.data() + 6 * (z * columns + x);
                            if (IsOnCell(entries)) {
                                visit(entries);
                            }
                        });
}

// The compressed GLB draws cells in vertical strips this many cells wide,
// their rows alternately left to right and right to left: each row starts
// beside the cell the last one ended on, so the index codec finds an edge
// it has just seen for nearly every triangle, and a strip's two rows of
// vertices (14) stay in a 16-entry vertex cache. The files come out
// smaller than the vertex-cache optimiser's order makes them, and no
// optimiser runs.
inline constexpr int64_t kDrawingStripCells = 6;

// Each on cell's six triangle entries in that drawing order.
template <typename Visit>
void ForEachOnCellInDrawingStrips(const MeshView& mesh, Visit&& visit) {
    ForEachOnCellInStripsOf(mesh, kDrawingStripCells, true, visit);
}

// Cells are drawn in vertical strips this many cells wide, row by row
// within a strip: the two rows of vertices a strip's row uses (16) stay in
// a 16-entry vertex cache, so each vertex is transformed about once (about
// 0.6 per triangle) instead of twice as in plain cell order.
inline constexpr int64_t kStripCells = 7;

// Calls visit(entries) with the six triangle entries of each on cell of the
// grid, in strip order.
template <typename Visit>
void ForEachOnCellInStrips(const MeshView& mesh, Visit&& visit) {
    ForEachOnCellInStripsOf(mesh, kStripCells, false, visit);
}

// Calls visit(corners) with the three vertex indices of each triangle: those
// of the on cells in strip order, or the triangle list's.
template <typename Visit>
void ForEachTriangle(const MeshView& mesh, Visit&& visit) {
    if (!mesh.triangleList.empty()) {
        for (size_t first = 0; first + 3 <= mesh.triangleList.size(); first += 3) {
            const uint32_t* t = mesh.triangleList.data() + first;
            const int32_t corners[3] = {int32_t(t[0]), int32_t(t[1]), int32_t(t[2])};
            visit(corners);
        }
        return;
    }
    ForEachOnCellInStrips(mesh, [&](const int32_t* entries) {
        visit(entries);
        visit(entries + 3);
    });
}

// A mesh with its own vertex arrays and three indices per triangle, as the
// simplifier and the solid base make it and the compressed writer takes it
// (indexed_mesh.cpp).
struct IndexedMesh {
    GridSize grid;  // the grid it was made from
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<uint32_t> indices;
    double maxError = 0.0;  // measured over every grid sample of an on cell
    // The triangles are in an order the vertex cache draws well already (a
    // grid's strips, or the vertex-cache optimiser's), triangles appended
    // after them aside: OrderForDrawing then only renumbers the vertices.
    bool cacheOrdered = false;

    int64_t triangleCount() const { return int64_t(indices.size() / 3); }
    MeshView view() const;
};

// The triangles of `mesh` (cell layout or triangle list), three vertex
// indices each: the on cells' in strip order, or the list's own.
std::vector<uint32_t> TriangleIndices(const MeshView& mesh);

// A copy of `mesh` (cell layout or triangle list) with its own arrays, in
// the same vertex order, its triangles as TriangleIndicesForDrawing gives
// them (a cell layout's cacheOrdered).
IndexedMesh IndexedCopy(const MeshView& mesh);

// The order triangles and vertices are written in: a grid's cells in
// turning strips (ForEachOnCellInDrawingStrips), other meshes in the
// optimiser's vertex-cache order; vertices in first use (drawing_order.cpp).

// The triangles of `mesh` in an order the vertex cache and the compressed
// GLB's codecs suit, without running the optimiser: a cell layout's in
// strips of rows that turn back at each strip's side; a list's in its own
// order. `spare`: room for that many more indices (a level tile's skirts).
std::vector<uint32_t> TriangleIndicesForDrawing(const MeshView& mesh, size_t spare = 0);

// Reorders triangles for the GPU's vertex cache (unless mesh.cacheOrdered),
// then vertices in the order the triangles first use them (dropping unused
// ones).
void OrderForDrawing(IndexedMesh& mesh);

// The order OrderForDrawing gives a copy of a mesh (IndexedCopy), without
// copying its vertex arrays: for a full grid, whose arrays are the largest
// part.
struct DrawingOrder {
    std::vector<uint32_t>
        indices;  // three per triangle, numbering vertices as `sources` lists them
    std::vector<uint32_t> sources;  // the mesh's vertex for each vertex, in first-use order
};
DrawingOrder DrawingOrderOf(const MeshView& mesh);

// How the compressed GLB stores positions: axis k of a position p as the
// unsigned 16-bit integer round((p[k] - origin[k]) / step[k]), which the
// node's translation (origin) and scale (step) map back. x and z take a
// whole number of steps per cell, so every grid sample is stored where it
// is; heights are rounded by at most half of step[1]. The writer chooses
// the steps (PositionStepsFor); the error measure reads positions back
// through them.
struct PositionSteps {
    std::array<float, 3> origin{}, step{};
    int32_t stepsPerCell = 1;

    uint16_t stored(float value, int axis) const;
    double value(uint16_t stored, int axis) const;  // what `stored` stands for
    bool uniform() const { return step[0] == step[1] && step[1] == step[2]; }
};

// Where work that may overlap this thread's goes: another thread when
// `threads` (--threads; 0: one per core) allows a second one, else this one
// when the result is asked for.
inline std::launch SecondThreadOrThisOne(unsigned threads) {
    const unsigned allowed = threads != 0 ? threads : std::thread::hardware_concurrency();
    return allowed > 1 ? std::launch::async : std::launch::deferred;
}

}  // namespace gridmesh::tool
