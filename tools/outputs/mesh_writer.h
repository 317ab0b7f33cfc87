// The mesh formats the command writes, chosen by extension, and the one
// call that writes any of them; each format's writer has a file of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/gridmesh.h"
#include "tools/outputs/gltf_writer.h"
#include "tools/outputs/obj_writer.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/ply_writer.h"

namespace gridmesh::tool {

enum class MeshFormat { Glb, Gltf, Ply, Obj, Stl, ThreeMf };

// STL and 3MF, the formats slicers read: written z up in millimetres.
inline bool IsPrintFormat(MeshFormat format) {
    return format == MeshFormat::Stl || format == MeshFormat::ThreeMf;
}

// Format from the extension (.glb, .gltf, .ply, .obj, .stl, .3mf, any case); nullopt otherwise.
std::optional<MeshFormat> MeshFormatForPath(std::string_view path);

// A cell is on when its six triangle entries are not all zero; off cells
// are left out of every mesh file. Each writer (one file per format:
// gltf_writer.h, ply_writer.h, obj_writer.h, stl_writer.h,
// threemf_writer.h) returns the number of triangles it wrote (two per on
// cell, or the triangle list's).

// The triangles a writer will write, for the formats that need the count
// before the faces.
int64_t CountTriangles(const MeshView& mesh);

// Writes every format but .gltf, which needs two files (WriteGltf); STL and
// 3MF at one millimetre per mesh unit. `placement` is for a GLB alone.
int64_t WriteMesh(MeshFormat format, const MeshView& mesh, OutputFile& out,
                  const ProgressCallback& progress = {}, const GltfPlacement& placement = {});

// PLY and OBJ texture coordinates have their origin at the image's bottom
// left, glTF's and the job's at its top left (the first row of the normal
// map): those two formats get t = 1 - v.
inline float BottomUpTexCoord(float v) { return 1.0f - v; }

}  // namespace gridmesh::tool
