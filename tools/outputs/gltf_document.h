// What the plain and the compressed GLB writers share: the document's
// common part (asset, the one scene and node, the terrain mesh and its
// material) and the GLB container around the JSON and the buffer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "tools/outputs/block_writer.h"

namespace gridmesh::tool::gltf {

// asset, scene, scenes, nodes (node 0 "terrain" draws mesh 0), meshes (one
// triangle list: POSITION, NORMAL and TEXCOORD_0 in accessors 0 to 2,
// indices in 3) and materials (the terrain material); each writer adds its
// accessors, buffer views and buffers.
nlohmann::json TerrainDocument();

// The JSON chunk: the document as text, padded with spaces to 4 bytes.
std::string JsonChunkText(const nlohmann::json& document);

// The size of a GLB of a JSON chunk and a BIN chunk, their headers included.
constexpr uint64_t GlbFileBytes(uint64_t jsonChunkBytes, uint64_t binChunkBytes) {
    return 12 + 8 + jsonChunkBytes + 8 + binChunkBytes;
}

// The file header, the JSON chunk and the BIN chunk's header: the caller
// writes the `binChunkBytes` of the BIN chunk next.
void WriteGlbHead(BlockWriter& writer, const std::string& jsonChunk, uint64_t binChunkBytes);

// Zeros from `bytes` up to the next multiple of 4, as every chunk and
// buffer view ends.
void WritePaddingAfter(BlockWriter& writer, uint64_t bytes);

}  // namespace gridmesh::tool::gltf
