// glTF 2.0 as GLB (one binary file) or .gltf (JSON and a .bin buffer),
// streamed from the host's arrays in fixed-size blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

// Where a glTF mesh is put: its asset's extras (a JSON object as text: the
// georeference, a tile's stamp; empty for none) and its node's translation
// (a tile's offset; none for a single run's mesh). The run decides both.
struct GltfPlacement {
    std::string assetExtras = {};
    std::optional<std::array<double, 3>> translation = {};
};

// glTF 2.0 binary with POSITION (with min and max), NORMAL, TEXCOORD_0 and
// an index buffer of the on cells, 16-bit when every vertex index fits
// below 65535, else 32-bit. A mesh with tangents gets TANGENT too and its
// normalTexturePng as the material's normalTexture, the PNG in the buffer
// after the indices. Throws ToolError when no cell is on or the file would
// pass the format's 4 GiB limit.
int64_t WriteGlb(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {},
                 const GltfPlacement& placement = {});

// glTF 2.0 as JSON in `json` and its one buffer, the GLB's BIN chunk, in
// `buffer`, which the JSON names by `bufferUri` (percent-encoded here).
// Throws ToolError when no cell is on.
int64_t WriteGltf(const MeshView& mesh, OutputFile& json, OutputFile& buffer,
                  const std::string& bufferUri, const ProgressCallback& progress = {},
                  const GltfPlacement& placement = {});

// The buffer file of a .gltf path: the same name ending in .bin instead.
std::string GltfBufferPath(const std::string& gltfPath);

}  // namespace gridmesh::tool
