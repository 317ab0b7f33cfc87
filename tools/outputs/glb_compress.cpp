#include "tools/outputs/glb_compress.h"

#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tools/outputs/gltf_codes.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

using nlohmann::json;

using namespace gltf;

struct PositionGrid {
    std::array<float, 3> origin{};
    float step = 1.0f;
};

// The vertices to write, in the order to write them: a mesh's arrays read
// in their own order, or through a list of the vertex to take each time.
struct VertexSource {
    std::span<const Float3> vertices, normals;
    std::span<const Float2> uvs;
    std::span<const uint32_t> order;  // empty: every vertex in array order

    size_t count() const { return order.empty() ? vertices.size() : order.size(); }
    size_t at(size_t i) const { return order.empty() ? i : order[i]; }
};

PositionGrid GridFor(const VertexSource& source) {
    std::array<float, 3> low{}, high{};
    const Float3& v0 = source.vertices[source.at(0)];
    low = high = {v0.x, v0.y, v0.z};
    for (size_t i = 0; i < source.count(); ++i) {
        const Float3& v = source.vertices[source.at(i)];
        const float p[3] = {v.x, v.y, v.z};
        for (int k = 0; k < 3; ++k) {
            low[size_t(k)] = std::min(low[size_t(k)], p[k]);
            high[size_t(k)] = std::max(high[size_t(k)], p[k]);
        }
    }
    const float extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    return {low, extent > 0.0f ? extent / 65535.0f : 1.0f};
}

struct Stream {
    std::vector<uint8_t> encoded;
    size_t count, stride;
    std::string mode;  // "ATTRIBUTES" or "TRIANGLES"
};

template <typename T>
Stream EncodeVertices(const std::vector<T>& values) {
    Stream s{{}, values.size(), sizeof(T), "ATTRIBUTES"};
    s.encoded.resize(meshopt_encodeVertexBufferBound(values.size(), sizeof(T)));
    s.encoded.resize(meshopt_encodeVertexBuffer(s.encoded.data(), s.encoded.size(), values.data(),
                                                values.size(), sizeof(T)));
    s.encoded.shrink_to_fit();  // the bound is well above what the codec needs
    return s;
}

// Quantises one attribute of every vertex and encodes it: one quantised
// array at a time, freed once encoded.
template <typename Quantize>
Stream EncodeAttribute(const VertexSource& source, Quantize&& quantize) {
    using Quantized = decltype(quantize(size_t(0)));
    std::vector<Quantized> values(source.count());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = quantize(source.at(i));
    }
    return EncodeVertices(values);
}

template <typename Index>
Stream EncodeIndices(std::span<const uint32_t> indices, size_t vertexCount) {
    Stream s{{}, indices.size(), sizeof(Index), "TRIANGLES"};
    s.encoded.resize(meshopt_encodeIndexBufferBound(indices.size(), vertexCount));
    // The codec reads 32-bit indices; narrower ones only change the stride
    // the extension declares.
    s.encoded.resize(meshopt_encodeIndexBuffer(s.encoded.data(), s.encoded.size(), indices.data(),
                                               indices.size()));
    s.encoded.shrink_to_fit();
    return s;
}

struct QuantizedPosition {
    uint16_t x, y, z, pad;
};
struct QuantizedNormal {
    int8_t x, y, z, pad;
};
struct QuantizedUv {
    uint16_t u, v;
};

uint16_t OnGrid(float value, float origin, float step) {
    return uint16_t(std::clamp(std::lround((double(value) - origin) / step), 0L, 65535L));
}

json Accessor(int view, int componentType, size_t count, const char* type, bool normalized) {
    json a = {
        {"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}};
    if (normalized) {
        a["normalized"] = true;
    }
    return a;
}

CompressedGlbSizes WriteQuantized(const VertexSource& source, std::span<const uint32_t> indices,
                                  OutputFile& out, const std::string& assetExtras) {
    if (indices.empty()) {
        throw ToolError("cannot write " + out.target() +
                        ": every cell is a hole, and a GLB mesh needs at least "
                        "one triangle");
    }
    meshopt_encodeVertexVersion(0);  // the versions the extension names
    meshopt_encodeIndexVersion(1);
    const size_t count = source.count();
    const PositionGrid grid = GridFor(source);
    std::array<uint16_t, 3> qLow{65535, 65535, 65535}, qHigh{0, 0, 0};
    const auto quantizePosition = [&](size_t from) {
        const Float3& p = source.vertices[from];
        const QuantizedPosition q = {OnGrid(p.x, grid.origin[0], grid.step),
                                     OnGrid(p.y, grid.origin[1], grid.step),
                                     OnGrid(p.z, grid.origin[2], grid.step), 0};
        const uint16_t axes[3] = {q.x, q.y, q.z};
        for (size_t k = 0; k < 3; ++k) {
            qLow[k] = std::min(qLow[k], axes[k]);
            qHigh[k] = std::max(qHigh[k], axes[k]);
        }
        return q;
    };
    const auto quantizeNormal = [&](size_t from) {
        const Float3& n = source.normals[from];
        return QuantizedNormal{int8_t(meshopt_quantizeSnorm(n.x, 8)),
                               int8_t(meshopt_quantizeSnorm(n.y, 8)),
                               int8_t(meshopt_quantizeSnorm(n.z, 8)), 0};
    };
    const auto quantizeUv = [&](size_t from) {
        return QuantizedUv{uint16_t(meshopt_quantizeUnorm(source.uvs[from].x, 16)),
                           uint16_t(meshopt_quantizeUnorm(source.uvs[from].y, 16))};
    };
    // glTF reserves the largest value of the index type as a restart marker.
    const bool shortIndices = count <= 65535;
    const std::array<Stream, 4> streams = {EncodeAttribute(source, quantizePosition),
                                           EncodeAttribute(source, quantizeNormal),
                                           EncodeAttribute(source, quantizeUv),
                                           shortIndices ? EncodeIndices<uint16_t>(indices, count)
                                                        : EncodeIndices<uint32_t>(indices, count)};

    json views = json::array();
    size_t packedOffset = 0, plainOffset = 0;
    for (size_t k = 0; k < streams.size(); ++k) {
        const Stream& s = streams[k];
        const size_t plainLength = PadTo4(s.count * s.stride);
        json view = {{"buffer", 1},
                     {"byteOffset", plainOffset},
                     {"byteLength", s.count * s.stride},
                     {"target", k < 3 ? kArrayBuffer : kElementArrayBuffer}};
        if (k < 3) {
            view["byteStride"] = s.stride;
        }
        view["extensions"]["EXT_meshopt_compression"] = {{"buffer", 0},
                                                         {"byteOffset", packedOffset},
                                                         {"byteLength", s.encoded.size()},
                                                         {"byteStride", s.stride},
                                                         {"mode", s.mode},
                                                         {"count", s.count}};
        views.push_back(view);
        packedOffset += PadTo4(s.encoded.size());
        plainOffset += plainLength;
    }
    const json extensions = {"KHR_mesh_quantization", "EXT_meshopt_compression"};
    json position = Accessor(0, kUnsignedShort, count, "VEC3", false);
    position["min"] = qLow;
    position["max"] = qHigh;
    json document = {
        {"asset", {{"version", "2.0"}, {"generator", "gridmesh"}}},
        {"extensionsUsed", extensions},
        {"extensionsRequired", extensions},
        {"scene", 0},
        {"scenes", json::array({{{"nodes", {0}}}})},
        {"nodes",
         json::array({{{"mesh", 0},
                       {"name", "terrain"},
                       {"translation",
                        {double(grid.origin[0]), double(grid.origin[1]), double(grid.origin[2])}},
                       {"scale", {double(grid.step), double(grid.step), double(grid.step)}}}})},
        {"meshes", json::parse(TerrainMeshesJson())},
        {"materials", json::array({json::parse(TerrainMaterialJson())})},
        {"accessors", json::array({position, Accessor(1, kByte, count, "VEC3", true),
                                   Accessor(2, kUnsignedShort, count, "VEC2", true),
                                   Accessor(3, shortIndices ? kUnsignedShort : kUnsignedInt,
                                            indices.size(), "SCALAR", false)})},
        {"bufferViews", views},
        {"buffers",
         json::array({{{"byteLength", packedOffset}},
                      {{"byteLength", plainOffset},
                       {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}}})},
    };
    if (!assetExtras.empty()) {
        document["asset"]["extras"] = json::parse(assetExtras);
    }
    std::string text = document.dump();
    text.resize(PadTo4(text.size()), ' ');
    const uint64_t total = 12 + 8 + text.size() + 8 + packedOffset;
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw ToolError("cannot write " + out.target() + ": the compressed mesh still needs " +
                        std::to_string(total) + " bytes, more than the 4 GiB a GLB file can hold");
    }
    const uint32_t header[5] = {kGlbMagic, 2, uint32_t(total), uint32_t(text.size()), kJsonChunk};
    out.write(header, sizeof header);
    out.write(text.data(), text.size());
    const uint32_t binHeader[2] = {uint32_t(packedOffset), kBinChunk};
    out.write(binHeader, sizeof binHeader);
    const uint8_t padding[3] = {};
    for (const Stream& s : streams) {
        out.write(s.encoded.data(), s.encoded.size());
        out.write(padding, PadTo4(s.encoded.size()) - s.encoded.size());
    }
    const uint64_t plainIndexBytes = indices.size() * (shortIndices ? 2 : 4);
    return {int64_t(indices.size() / 3), total, count * (12 + 12 + 8) + plainIndexBytes};
}

}  // namespace

CompressedGlbSizes WriteCompressedGlb(const IndexedMesh& mesh, OutputFile& out,
                                      const std::string& assetExtras) {
    return WriteQuantized({mesh.vertices, mesh.normals, mesh.uvs, {}}, mesh.indices, out,
                          assetExtras);
}

CompressedGlbSizes WriteCompressedGlb(const MeshView& mesh, const DrawingOrder& order,
                                      OutputFile& out, const std::string& assetExtras) {
    return WriteQuantized({mesh.vertices, mesh.normals, mesh.uvs, order.sources}, order.indices,
                          out, assetExtras);
}

}  // namespace gridmesh::tool
