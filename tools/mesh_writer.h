// Mesh file writers: GLB (glTF 2.0 binary), binary PLY and OBJ, streamed
// from the host's arrays in fixed-size blocks, with no copy of the mesh.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "grid_size.h"
#include "host/gridmesh_host.h"
#include "output_file.h"

namespace gridmesh::tool {

using host::Float2;
using host::Float3;

// The job's output arrays for one grid, as the host holds them, or a mesh
// made from them with its own vertices and a triangle list.
struct MeshView {
    GridSize grid;
    std::span<const Float3> vertices;  // grid.samples() each, or any number with a triangle list
    std::span<const Float2> uvs;
    std::span<const Float3> normals;
    std::span<const int32_t> triangles;  // six per cell; all zero for a cell that is off
    std::span<const uint32_t> triangleList = {};  // when not empty: three per triangle, used instead
    // Vertices, uvs and normals may be fewer than grid.samples() when unused
    // ones have been dropped; the triangles index into what is there.
    std::string assetExtras = {};  // a JSON object for the GLB's asset.extras; empty for none
    std::optional<std::array<double, 3>> translation = {};  // the glTF node's, for a tile's offset
};

// A cell is on when its six triangle entries are not all zero.
inline bool IsOnCell(const int32_t* entries) {
    for (int k = 0; k < 6; ++k) {
        if (entries[k] != 0) return true;
    }
    return false;
}

// Calls visit(entries) with the six triangle entries of each on cell, in
// cell order; off cells are skipped.
template <typename Visit>
void ForEachOnCell(std::span<const int32_t> triangles, Visit&& visit) {
    for (size_t first = 0; first + 6 <= triangles.size(); first += 6) {
        const int32_t* entries = triangles.data() + first;
        if (IsOnCell(entries)) visit(entries);
    }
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
    const int64_t columns = mesh.grid.width - 1, rows = mesh.grid.depth - 1;
    for (int64_t first = 0; first < columns; first += kStripCells) {
        const int64_t end = std::min(columns, first + kStripCells);
        for (int64_t z = 0; z < rows; ++z) {
            const int32_t* row = mesh.triangles.data() + 6 * z * columns;
            for (int64_t x = first; x < end; ++x) {
                if (IsOnCell(row + 6 * x)) visit(row + 6 * x);
            }
        }
    }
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

enum class MeshFormat { Glb, Gltf, Ply, Obj, Stl };

// Format from the extension (.glb, .gltf, .ply, .obj, .stl, any case); nullopt otherwise.
std::optional<MeshFormat> MeshFormatForPath(std::string_view path);

// The one material every glTF output carries, as a JSON object.
std::string TerrainMaterialJson();

// Called after each block with the fraction of the file written so far.
using ProgressCallback = std::function<void(double fraction)>;

// A cell is on when its six triangle entries are not all zero; off cells
// are left out of every mesh file. Each writer returns the number of
// triangles it wrote (two per on cell, or the triangle list's).

// glTF 2.0 binary with POSITION (with min and max), NORMAL, TEXCOORD_0 and
// an index buffer of the on cells, 16-bit when every vertex index fits
// below 65535, else 32-bit. Throws ToolError when no cell is on or the file
// would pass the format's 4 GiB limit.
int64_t WriteGlb(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

// glTF 2.0 as JSON in `json` and its one buffer, the GLB's BIN chunk, in
// `buffer`, which the JSON names by `bufferUri` (percent-encoded here).
// Throws ToolError when no cell is on.
int64_t WriteGltf(const MeshView& mesh, OutputFile& json, OutputFile& buffer, const std::string& bufferUri,
                  const ProgressCallback& progress = {});

// The buffer file of a .gltf path: the same name ending in .bin instead.
std::string GltfBufferPath(const std::string& gltfPath);

// Binary little-endian PLY: per vertex x y z nx ny nz s t (floats), then
// triangles as a uchar count and three int vertex indices.
int64_t WritePly(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

// Wavefront OBJ: v, vt, vn lines per vertex, then "f a/a/a b/b/b c/c/c".
int64_t WriteObj(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

// Writes every format but .gltf, which needs two files (WriteGltf).
int64_t WriteMesh(MeshFormat format, const MeshView& mesh, OutputFile& out,
                  const ProgressCallback& progress = {});

// PLY and OBJ texture coordinates have their origin at the image's bottom
// left, glTF's and the job's at its top left (the first row of the normal
// map): those two formats get t = 1 - v.
inline float BottomUpTexCoord(float v) { return 1.0f - v; }

}  // namespace gridmesh::tool
