// Mesh file writers: GLB (glTF 2.0 binary), binary PLY and OBJ, streamed
// from the host's arrays in fixed-size blocks, with no copy of the mesh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/mesh_view.h"
#include "tools/outputs/output_file.h"
#include "tools/progress.h"

namespace gridmesh::tool {

enum class MeshFormat { Glb, Gltf, Ply, Obj, Stl, ThreeMf };

// STL and 3MF, the formats slicers read: written z up in millimetres.
inline bool IsPrintFormat(MeshFormat format) {
    return format == MeshFormat::Stl || format == MeshFormat::ThreeMf;
}

// Format from the extension (.glb, .gltf, .ply, .obj, .stl, .3mf, any case); nullopt otherwise.
std::optional<MeshFormat> MeshFormatForPath(std::string_view path);

// The one material every glTF output carries, as a JSON object.
std::string TerrainMaterialJson();

// The "meshes" array every glTF output carries, as JSON.
std::string TerrainMeshesJson();

// A cell is on when its six triangle entries are not all zero; off cells
// are left out of every mesh file. Each writer returns the number of
// triangles it wrote (two per on cell, or the triangle list's).

// glTF 2.0 binary with POSITION (with min and max), NORMAL, TEXCOORD_0 and
// an index buffer of the on cells, 16-bit when every vertex index fits
// below 65535, else 32-bit. A mesh with tangents gets TANGENT too and its
// normalTexturePng as the material's normalTexture, the PNG in the buffer
// after the indices. Throws ToolError when no cell is on or the file would
// pass the format's 4 GiB limit.
int64_t WriteGlb(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

// glTF 2.0 as JSON in `json` and its one buffer, the GLB's BIN chunk, in
// `buffer`, which the JSON names by `bufferUri` (percent-encoded here).
// Throws ToolError when no cell is on.
int64_t WriteGltf(const MeshView& mesh, OutputFile& json, OutputFile& buffer,
                  const std::string& bufferUri, const ProgressCallback& progress = {});

// The buffer file of a .gltf path: the same name ending in .bin instead.
std::string GltfBufferPath(const std::string& gltfPath);

// Binary little-endian PLY: per vertex x y z nx ny nz s t (floats), then
// triangles as a uchar count and three int vertex indices.
int64_t WritePly(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

// Wavefront OBJ: v, vt, vn lines per vertex, then "f a/a/a b/b/b c/c/c".
int64_t WriteObj(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

// Writes every format but .gltf, which needs two files (WriteGltf); STL and
// 3MF at one millimetre per mesh unit.
int64_t WriteMesh(MeshFormat format, const MeshView& mesh, OutputFile& out,
                  const ProgressCallback& progress = {});

// PLY and OBJ texture coordinates have their origin at the image's bottom
// left, glTF's and the job's at its top left (the first row of the normal
// map): those two formats get t = 1 - v.
inline float BottomUpTexCoord(float v) { return 1.0f - v; }

}  // namespace gridmesh::tool
