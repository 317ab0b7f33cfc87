/*
 * Writes a mesh as glTF 2.0, either as one GLB file or as a .gltf JSON file with a separate binary
 * buffer. Both paths count the triangles (refusing none), compute a GlbLayout of byte sizes, build
 * the JSON from TerrainDocument with buffer-view offsets derived from that layout, then stream the
 * buffer. The buffer order is positions, normals, UVs, tangents if any, indices, PNG, padding.
 * Offsets are computed up front, not recorded while writing, so GltfJson and WriteGltfBuffer must
 * keep the same order.
 */
#include "tools/outputs/gltf_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <span>
#include <string>

#include "tools/gridmesh.h"
#include "tools/outputs/block_writer.h"
#include "tools/outputs/gltf_codes.h"
#include "tools/outputs/gltf_document.h"
#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {
namespace {

// The arrays are copied byte for byte, so these types must carry no padding.
static_assert(sizeof(Float3) == 12 && sizeof(Float2) == 8 && sizeof(Float4) == 16,
              "arrays are written as they lie in memory");

using namespace gltf;

struct Bounds {
    std::array<float, 3> min{}, max{};
};

Bounds PositionBounds(std::span<const Float3> vertices) {
    Bounds bounds;
    // Seeds from the first vertex, so the span must not be empty.
    bounds.min = bounds.max = {vertices[0].x, vertices[0].y, vertices[0].z};
    for (const Float3& v : vertices) {
        bounds.min = {std::min(bounds.min[0], v.x), std::min(bounds.min[1], v.y),
                      std::min(bounds.min[2], v.z)};
        bounds.max = {std::max(bounds.max[0], v.x), std::max(bounds.max[1], v.y),
                      std::max(bounds.max[2], v.z)};
    }
    return bounds;
}

// A float widened to double prints with the digits that bring back exactly
// that float, as validators compare min and max to the data exactly.
nlohmann::json FloatTriple(const std::array<float, 3>& values) {
    return {double(values[0]), double(values[1]), double(values[2])};
}

// The buffer holds positions, normals, texture coordinates, tangents (when
// the mesh has a normal texture), indices, then the texture's PNG.
struct GlbLayout {
    // binBytes is the sum of the data arrays rounded up to a multiple of 4.
    uint64_t positionBytes, normalBytes, uvBytes, tangentBytes, indexBytes, imageBytes, binBytes;
    int64_t indexCount;
    bool shortIndices;

    uint64_t dataBytes() const {
        return positionBytes + normalBytes + uvBytes + tangentBytes + indexBytes + imageBytes;
    }
};

GlbLayout LayOutGlbBuffer(const MeshView& mesh, int64_t triangleCount) {
    GlbLayout layout{};
    const uint64_t vertices = mesh.vertices.size();
    // glTF reserves the largest value of the index type as a restart marker.
    layout.shortIndices = vertices <= 65535;
    layout.indexCount = triangleCount * 3;
    layout.positionBytes = vertices * sizeof(Float3);
    layout.normalBytes = vertices * sizeof(Float3);
    layout.uvBytes = vertices * sizeof(Float2);
    // Without tangents this is zero, and no TANGENT accessor is added.
    layout.tangentBytes = mesh.tangents.size() * sizeof(Float4);
    layout.indexBytes = uint64_t(layout.indexCount) * (layout.shortIndices ? 2 : 4);
    layout.imageBytes = mesh.normalTexturePng.size();
    // Only the end of the buffer is padded; the arrays inside it are not.
    layout.binBytes = PadTo4(layout.dataBytes());
    return layout;
}

// Characters a relative URI may hold as they are; others are %XX-encoded.
std::string PercentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            // Every other byte, '/' and space included, becomes %XX. Example: a space becomes %20.
            encoded += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
    }
    return encoded;
}

// TANGENT (accessor 4, buffer view 4 at `tangentOffset`) and the PNG after
// the indices (buffer view 5) as the material's normalTexture. The texture
// is clamped at the grid's edges, as the grid's own normals end there.
void AddNormalTexture(nlohmann::json& document, const GlbLayout& layout, uint64_t tangentOffset) {
    using nlohmann::json;
    constexpr int kLinear = 9729, kLinearMipmapLinear = 9987, kClampToEdge = 33071;
    // The vertex count is recovered from the tangent bytes at 16 bytes per tangent.
    const uint64_t vertices = layout.tangentBytes / sizeof(Float4);
    document["meshes"][0]["primitives"][0]["attributes"]["TANGENT"] = 4;
    // This must run after GltfJson has pushed accessors 0 to 3 and buffer views 0 to 3, so the new
    // ones get index 4 and the image gets view 5.
    document["accessors"].push_back(
        {{"bufferView", 4}, {"componentType", kFloat}, {"count", vertices}, {"type", "VEC4"}});
    document["bufferViews"].push_back({{"buffer", 0},
                                       {"byteOffset", tangentOffset},
                                       {"byteLength", layout.tangentBytes},
                                       {"byteStride", 16},
                                       {"target", kArrayBuffer}});
    // The PNG is the last data array, so it starts at the data size minus its own size. An image
    // view has no stride or target.
    document["bufferViews"].push_back({{"buffer", 0},
                                       {"byteOffset", layout.dataBytes() - layout.imageBytes},
                                       {"byteLength", layout.imageBytes}});
    document["images"] = json::array({{{"bufferView", 5}, {"mimeType", "image/png"}}});
    document["samplers"] = json::array({{{"magFilter", kLinear},
                                         {"minFilter", kLinearMipmapLinear},
                                         {"wrapS", kClampToEdge},
                                         {"wrapT", kClampToEdge}}});
    document["textures"] = json::array({{{"source", 0}, {"sampler", 0}}});
    document["materials"][0]["normalTexture"] = {{"index", 0}};
}

// The glTF JSON; `bufferUri` is empty for a GLB, whose buffer is its BIN chunk.
std::string GltfJson(const MeshView& mesh, const GlbLayout& layout, const std::string& bufferUri,
                     const GltfPlacement& placement) {
    using nlohmann::json;
    // glTF requires min and max on a POSITION accessor.
    const Bounds bounds = PositionBounds(mesh.vertices);
    const int64_t vertices = int64_t(mesh.vertices.size());
    const uint64_t normalOffset = layout.positionBytes;
    const uint64_t uvOffset = normalOffset + layout.normalBytes;
    // Indices follow the UVs and the tangents; with no tangents, tangentBytes is zero and they
    // follow the UVs directly.
    const uint64_t indexOffset = uvOffset + layout.uvBytes + layout.tangentBytes;
    json document = TerrainDocument();
    document["accessors"] = json::array({
        {{"bufferView", 0},
         {"componentType", kFloat},
         {"count", vertices},
         {"type", "VEC3"},
         {"min", FloatTriple(bounds.min)},
         {"max", FloatTriple(bounds.max)}},
        {{"bufferView", 1}, {"componentType", kFloat}, {"count", vertices}, {"type", "VEC3"}},
        {{"bufferView", 2}, {"componentType", kFloat}, {"count", vertices}, {"type", "VEC2"}},
        {{"bufferView", 3},
         {"componentType", layout.shortIndices ? kUnsignedShort : kUnsignedInt},
         {"count", layout.indexCount},
         {"type", "SCALAR"}},
    });
    document["bufferViews"] = json::array({
        {{"buffer", 0},
         {"byteOffset", 0},
         {"byteLength", layout.positionBytes},
         {"byteStride", 12},
         {"target", kArrayBuffer}},
        {{"buffer", 0},
         {"byteOffset", normalOffset},
         {"byteLength", layout.normalBytes},
         {"byteStride", 12},
         {"target", kArrayBuffer}},
        {{"buffer", 0},
         {"byteOffset", uvOffset},
         {"byteLength", layout.uvBytes},
         {"byteStride", 8},
         {"target", kArrayBuffer}},
        {{"buffer", 0},
         {"byteOffset", indexOffset},
         {"byteLength", layout.indexBytes},
         {"target", kElementArrayBuffer}},
    });
    // The buffer length is the padded size, which matches what WriteGltfBuffer writes.
    document["buffers"] = json::array({{{"byteLength", layout.binBytes}}});
    if (!mesh.tangents.empty()) {
        AddNormalTexture(document, layout, uvOffset + layout.uvBytes);
    }
    if (!bufferUri.empty()) {
        document["buffers"][0]["uri"] = PercentEncoded(bufferUri);
    }
    if (!placement.assetExtras.empty()) {
        // assetExtras is JSON text; nlohmann throws on text it cannot parse.
        document["asset"]["extras"] = json::parse(placement.assetExtras);
    }
    if (placement.translation) {
        // The node's translation moves the whole mesh, so vertices can stay relative to that
        // point.
        document["nodes"][0]["translation"] = *placement.translation;
    }
    // Padding is needed for the GLB; in a .gltf file the trailing spaces are harmless.
    return JsonChunkText(document);
}

template <typename Index>
void WriteTriangleIndices(const MeshView& mesh, BlockWriter& writer) {
    using Corners = std::array<Index, 3>;
    // Corners must pack three indices with no gap, because the block writes its records as they
    // lie in memory.
    static_assert(sizeof(Corners) == 3 * sizeof(Index));
    RecordBlock<Corners> block = BlockOf<Corners>(writer);
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        // Narrowing to Index is sound because LayOutGlbBuffer chose 16 bits only when every vertex
        // index fits below the restart value.
        block.add({static_cast<Index>(corners[0]), static_cast<Index>(corners[1]),
                   static_cast<Index>(corners[2])});
    });
    block.finish();
}

int64_t TrianglesOfGltf(const MeshView& mesh, const OutputFile& out) {
    const int64_t triangleCount = CountTriangles(mesh);
    // With every cell a hole there is nothing to put in the primitive.
    if (triangleCount == 0) {
        throw ToolError("cannot write " + out.target() +
                        ": every cell is a hole, and a glTF mesh needs at least "
                        "one triangle");
    }
    return triangleCount;
}

// The buffer's arrays, then the triangles' indices, then zeros to a multiple of 4.
void WriteGltfBuffer(const MeshView& mesh, const GlbLayout& layout, BlockWriter& writer) {
    // This order must match the offsets GltfJson computed from the same layout.
    writer.writeArray(mesh.vertices.data(), layout.positionBytes);
    writer.writeArray(mesh.normals.data(), layout.normalBytes);
    writer.writeArray(mesh.uvs.data(), layout.uvBytes);
    writer.writeArray(mesh.tangents.data(), layout.tangentBytes);
    if (layout.shortIndices) {
        WriteTriangleIndices<uint16_t>(mesh, writer);
    } else {
        WriteTriangleIndices<uint32_t>(mesh, writer);
    }
    writer.writeArray(mesh.normalTexturePng.data(), layout.imageBytes);
    // Pads from the end of the data up to binBytes.
    WritePaddingAfter(writer, layout.dataBytes());
}

}  // namespace

int64_t WriteGlb(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress,
                 const GltfPlacement& placement) {
    const int64_t triangleCount = TrianglesOfGltf(mesh, out);
    const GlbLayout layout = LayOutGlbBuffer(mesh, triangleCount);
    const std::string json = GltfJson(mesh, layout, "", placement);
    const uint64_t total = GlbFileBytes(json.size(), layout.binBytes);
    // The GLB header stores the total length as 32 bits, so a larger file cannot describe itself.
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw ToolError(
            "cannot write " + out.target() + ": the mesh needs " + std::to_string(total) +
            " bytes, more than the 4 GiB a GLB file can hold (write .ply or .obj instead)");
    }

    // The writer is given the file's full size along with the progress callback.
    BlockWriter writer(out, progress, total);
    WriteGlbHead(writer, json, layout.binBytes);
    WriteGltfBuffer(mesh, layout, writer);
    return triangleCount;
}

int64_t WriteGltf(const MeshView& mesh, OutputFile& json, OutputFile& buffer,
                  const std::string& bufferUri, const ProgressCallback& progress,
                  const GltfPlacement& placement) {
    const int64_t triangleCount = TrianglesOfGltf(mesh, json);
    const GlbLayout layout = LayOutGlbBuffer(mesh, triangleCount);
    const std::string text = GltfJson(mesh, layout, bufferUri, placement);
    // The JSON file is written whole before the buffer file.
    json.write(text.data(), text.size());
    BlockWriter writer(buffer, progress, layout.binBytes);
    WriteGltfBuffer(mesh, layout, writer);
    return triangleCount;
}

std::string GltfBufferPath(const std::string& gltfPath) {
    // Assumes the path ends in ".gltf" and swaps that suffix for ".bin". Example: "a/model.gltf"
    // becomes "a/model.bin".
    return gltfPath.substr(0, gltfPath.size() - std::string_view(".gltf").size()) + ".bin";
}

}  // namespace gridmesh::tool
