#include "tools/outputs/glb_compress.h"

#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/block_writer.h"
#include "tools/outputs/gltf_codes.h"
#include "tools/outputs/gltf_document.h"

namespace gridmesh::tool {
namespace {

using nlohmann::json;

using namespace gltf;

// The vertices to write, in the order to write them: a mesh's arrays read
// in their own order, or through a list of the vertex to take each time.
struct VertexSource {
    std::span<const Float3> vertices, normals;
    std::span<const Float2> uvs;
    std::span<const uint32_t> order;  // empty: every vertex in array order

    size_t count() const { return order.empty() ? vertices.size() : order.size(); }
    size_t at(size_t i) const { return order.empty() ? i : order[i]; }
};

struct Stream {
    std::vector<uint8_t> encoded;
    size_t count = 0, stride = 0;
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
template <typename Component>
struct QuantizedNormal {
    Component x, y, z, pad;
};
struct QuantizedUv {
    uint16_t u, v;
};

json Accessor(int view, int componentType, size_t count, const char* type, bool normalized) {
    json a = {
        {"bufferView", view}, {"componentType", componentType}, {"count", count}, {"type", type}};
    if (normalized) {
        a["normalized"] = true;
    }
    return a;
}

// The normal to store so that the node's scale turns it back into `n`:
// normals go through the inverse transpose of the scale, so the stored one
// is n scaled by the steps (an even scale leaves it as it is).
Float3 NormalBeforeScale(const Float3& n, const PositionSteps& steps) {
    if (steps.uniform()) {
        return n;
    }
    const double x = double(n.x) * steps.step[0], y = double(n.y) * steps.step[1],
                 z = double(n.z) * steps.step[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 0.0)) {
        return n;
    }
    return {float(x / length), float(y / length), float(z / length)};
}

// Normals as signed integers of `bits` bits, normalised.
template <typename Component>
Stream EncodeNormals(const VertexSource& source, const PositionSteps& steps, int bits) {
    return EncodeAttribute(source, [&](size_t from) {
        const Float3 n = NormalBeforeScale(source.normals[from], steps);
        return QuantizedNormal<Component>{Component(meshopt_quantizeSnorm(n.x, bits)),
                                          Component(meshopt_quantizeSnorm(n.y, bits)),
                                          Component(meshopt_quantizeSnorm(n.z, bits)), 0};
    });
}

CompressedGlbSizes WriteQuantized(const VertexSource& source, std::span<const uint32_t> indices,
                                  const PositionSteps& steps, OutputFile& out,
                                  const std::string& assetExtras,
                                  const std::array<double, 3>& translation, unsigned threads) {
    if (indices.empty()) {
        throw ToolError("cannot write " + out.target() +
                        ": every cell is a hole, and a GLB mesh needs at least "
                        "one triangle");
    }
    meshopt_encodeVertexVersion(0);  // the versions the extension names
    meshopt_encodeIndexVersion(1);
    const size_t count = source.count();
    std::array<uint16_t, 3> qLow{65535, 65535, 65535}, qHigh{0, 0, 0};
    const auto quantizePosition = [&](size_t from) {
        const Float3& p = source.vertices[from];
        const QuantizedPosition q = {steps.stored(p.x, 0), steps.stored(p.y, 1),
                                     steps.stored(p.z, 2), 0};
        const uint16_t axes[3] = {q.x, q.y, q.z};
        for (size_t k = 0; k < 3; ++k) {
            qLow[k] = std::min(qLow[k], axes[k]);
            qHigh[k] = std::max(qHigh[k], axes[k]);
        }
        return q;
    };
    const auto quantizeUv = [&](size_t from) {
        return QuantizedUv{uint16_t(meshopt_quantizeUnorm(source.uvs[from].x, 16)),
                           uint16_t(meshopt_quantizeUnorm(source.uvs[from].y, 16))};
    };
    // glTF reserves the largest value of the index type as a restart marker.
    const bool shortIndices = count <= 65535;
    // Under an uneven scale a stored normal leans further from the true one
    // the more the steps differ: 16 bits keep it as true as bytes do otherwise.
    const bool shortNormals = !steps.uniform();
    // Normals and indices on a second core while positions and uvs take
    // this one: encoding is most of the writer's time, and no stream needs
    // another.
    std::array<Stream, 4> streams;
    std::future<void> others = std::async(SecondThreadOrThisOne(threads), [&] {
        streams[1] = shortNormals ? EncodeNormals<int16_t>(source, steps, 16)
                                  : EncodeNormals<int8_t>(source, steps, 8);
        streams[3] = shortIndices ? EncodeIndices<uint16_t>(indices, count)
                                  : EncodeIndices<uint32_t>(indices, count);
    });
    streams[0] = EncodeAttribute(source, quantizePosition);
    streams[2] = EncodeAttribute(source, quantizeUv);
    others.get();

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
    json document = TerrainDocument();
    document["extensionsUsed"] = extensions;
    document["extensionsRequired"] = extensions;
    // An unplaced mesh's translation is the origin as it is (a -0 stays -0).
    const auto placed = [&](size_t k) {
        return translation[k] == 0.0 ? double(steps.origin[k])
                                     : translation[k] + double(steps.origin[k]);
    };
    document["nodes"][0]["translation"] = {placed(0), placed(1), placed(2)};
    document["nodes"][0]["scale"] = {double(steps.step[0]), double(steps.step[1]),
                                     double(steps.step[2])};
    document["accessors"] =
        json::array({position, Accessor(1, shortNormals ? kShort : kByte, count, "VEC3", true),
                     Accessor(2, kUnsignedShort, count, "VEC2", true),
                     Accessor(3, shortIndices ? kUnsignedShort : kUnsignedInt, indices.size(),
                              "SCALAR", false)});
    document["bufferViews"] = views;
    document["buffers"] =
        json::array({{{"byteLength", packedOffset}},
                     {{"byteLength", plainOffset},
                      {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}}});
    if (!assetExtras.empty()) {
        document["asset"]["extras"] = json::parse(assetExtras);
    }
    const std::string text = JsonChunkText(document);
    const uint64_t total = GlbFileBytes(text.size(), packedOffset);
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw ToolError("cannot write " + out.target() + ": the compressed mesh still needs " +
                        std::to_string(total) + " bytes, more than the 4 GiB a GLB file can hold");
    }
    const ProgressCallback noProgress;
    BlockWriter writer(out, noProgress, total);
    WriteGlbHead(writer, text, packedOffset);
    for (const Stream& s : streams) {
        writer.write(s.encoded.data(), s.encoded.size());
        WritePaddingAfter(writer, s.encoded.size());
    }
    const uint64_t plainIndexBytes = indices.size() * (shortIndices ? 2 : 4);
    return {int64_t(indices.size() / 3), total, count * (12 + 12 + 8) + plainIndexBytes};
}

// The x and z steps per cell: the largest power of two that 16 bits hold
// over the longer side. A power of two divides the scale exactly, so the
// node's scale puts every sample back where the job put it.
int32_t StepsPerCell(GridSize grid) {
    const int64_t cells = std::max(grid.width, grid.depth) - 1;
    if (cells > 65535) {
        throw ToolError("--compress stores positions in 16 bits: a grid of " +
                        FormatGridSize(grid) + " has more than 65536 samples on a side");
    }
    int32_t perCell = 1;
    while (cells * perCell * 2 <= 65535) {
        perCell *= 2;
    }
    return perCell;
}

}  // namespace

PositionSteps PositionStepsFor(GridSize grid, Float3 scale, float lowY, float highY,
                               std::optional<double> maxError) {
    PositionSteps steps;
    steps.stepsPerCell = StepsPerCell(grid);
    steps.step[0] = float(double(scale.x) / steps.stepsPerCell);
    steps.step[2] = float(double(scale.z) / steps.stepsPerCell);
    double height = std::min(steps.step[0], steps.step[2]);
    if (maxError) {
        height = std::min(height, *maxError / 8);
    }
    // 65534 rather than 65535: the float step rounded down must still reach highY.
    height = std::max(height, (double(highY) - lowY) / 65534);
    steps.step[1] = float(height);
    steps.origin[1] = lowY;
    if (maxError && steps.step[1] / 2.0 > *maxError) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "--max-error %g is too small for --compress: heights spanning %g are "
                      "stored in 16-bit steps of %g, rounded by up to %g",
                      *maxError, double(highY) - lowY, double(steps.step[1]), steps.step[1] / 2.0);
        throw ToolError(text);
    }
    return steps;
}

CompressedGlbSizes WriteCompressedGlb(const IndexedMesh& mesh, const PositionSteps& steps,
                                      OutputFile& out, const std::string& assetExtras,
                                      const std::array<double, 3>& translation, unsigned threads) {
    return WriteQuantized({mesh.vertices, mesh.normals, mesh.uvs, {}}, mesh.indices, steps, out,
                          assetExtras, translation, threads);
}

PositionSteps PositionStepsAround(std::span<const Float3> vertices) {
    std::array<float, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    for (const Float3& v : vertices) {
        const float p[3] = {v.x, v.y, v.z};
        for (size_t k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], p[k]);
            high[k] = std::max(high[k], p[k]);
        }
    }
    double longest = 0.0;
    for (size_t k = 0; k < 3; ++k) {
        longest = std::max(longest, double(high[k]) - low[k]);
    }
    PositionSteps steps;
    steps.origin = low;
    // 65534 rather than 65535: the float step rounded down must still reach the far side.
    const auto step = float(std::max(longest / 65534, 1e-6));
    steps.step = {step, step, step};
    return steps;
}

CompressedGlbSizes WriteCompressedGlb(const MeshView& mesh, const DrawingOrder& order,
                                      const PositionSteps& steps, OutputFile& out,
                                      const std::string& assetExtras, unsigned threads) {
    return WriteQuantized({mesh.vertices, mesh.normals, mesh.uvs, order.sources}, order.indices,
                          steps, out, assetExtras, {}, threads);
}

}  // namespace gridmesh::tool
