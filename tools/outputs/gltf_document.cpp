/*
 * Builds the glTF JSON that the GLB writers share and writes the GLB container around it. A GLB
 * starts with a 12-byte header (magic, version 2, total length), then the space-padded JSON chunk
 * with its 8-byte header, then only the BIN chunk's header; the caller writes the BIN bytes and
 * their padding. Chunk and file lengths are stored as 32-bit values, so callers must keep the
 * total within that range, as WriteGlb checks.
 */
#include "tools/outputs/gltf_document.h"

#include "tools/outputs/gltf_codes.h"

namespace gridmesh::tool::gltf {
namespace {

using nlohmann::json;

json TerrainMesh() {
    // Mode 4 is a triangle list. The fixed accessor numbers mean every writer must create its
    // accessors in exactly this order.
    const json primitive = {{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}},
                            {"indices", 3},
                            {"material", 0},
                            {"mode", 4}};
    return {{"name", "terrain"}, {"primitives", json::array({primitive})}};
}

// Ground is neither metal nor glossy: without a material viewers fall back
// to a default that turns slopes facing away from the light black.
json TerrainMaterial() {
    return {{"name", "terrain"},
            {"pbrMetallicRoughness",
             {{"baseColorFactor", {0.8, 0.8, 0.8, 1.0}},
              {"metallicFactor", 0.0},
              {"roughnessFactor", 1.0}}}};
}

void WriteChunkHeader(BlockWriter& writer, uint64_t length, uint32_t type) {
    const uint32_t header[2] = {uint32_t(length), type};
    writer.write(header, sizeof header);
}

}  // namespace

json TerrainDocument() {
    return {
        {"asset", {{"version", "2.0"}, {"generator", "gridmesh"}}},
        {"scene", 0},
        {"scenes", json::array({{{"nodes", {0}}}})},
        {"nodes", json::array({{{"mesh", 0}, {"name", "terrain"}}})},
        {"meshes", json::array({TerrainMesh()})},
        {"materials", json::array({TerrainMaterial()})},
    };
}

std::string JsonChunkText(const json& document) {
    std::string text = document.dump();
    // The JSON chunk must end on a 4-byte boundary, and spaces are valid JSON whitespace, so
    // padding with them keeps the text parseable.
    text.resize(PadTo4(text.size()), ' ');
    return text;
}

void WriteGlbHead(BlockWriter& writer, const std::string& jsonChunk, uint64_t binChunkBytes) {
    const uint64_t total = GlbFileBytes(jsonChunk.size(), binChunkBytes);
    const uint32_t header[3] = {kGlbMagic, 2, uint32_t(total)};
    writer.write(header, sizeof header);
    WriteChunkHeader(writer, jsonChunk.size(), kJsonChunk);
    writer.write(jsonChunk.data(), jsonChunk.size());
    WriteChunkHeader(writer, binChunkBytes, kBinChunk);
}

void WritePaddingAfter(BlockWriter& writer, uint64_t bytes) {
    const uint8_t padding[3] = {};
    // Writes 0 to 3 zero bytes. Example: 10 bytes pads to 12, so 2 zeros are written.
    writer.write(padding, PadTo4(bytes) - bytes);
}

}  // namespace gridmesh::tool::gltf
