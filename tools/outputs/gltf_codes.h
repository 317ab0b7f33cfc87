// The numbers a GLB file is made of: its chunk tags, the glTF component
// types and buffer targets the writers use, and the 4-byte padding every
// chunk and buffer view keeps.
#pragma once

#include <cstdint>

namespace gridmesh::tool::gltf {

constexpr uint32_t kGlbMagic = 0x46546c67;   // "glTF"
constexpr uint32_t kJsonChunk = 0x4e4f534a;  // "JSON"
constexpr uint32_t kBinChunk = 0x004e4942;   // "BIN\0"
constexpr int kByte = 5120, kShort = 5122, kUnsignedShort = 5123, kUnsignedInt = 5125,
              kFloat = 5126;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;

constexpr uint64_t PadTo4(uint64_t size) { return (size + 3) & ~uint64_t(3); }

}  // namespace gridmesh::tool::gltf
