#include "tools/outputs/mesh_writer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tools/file_name.h"
#include "tools/outputs/gltf_codes.h"
#include "tools/outputs/record_block.h"
#include "tools/outputs/stl_writer.h"
#include "tools/outputs/threemf_writer.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

static_assert(sizeof(Float3) == 12 && sizeof(Float2) == 8 && sizeof(Float4) == 16,
              "arrays are written as they lie in memory");

// GLB and PLY need the count before the faces.
int64_t CountTriangles(const MeshView& mesh) {
    if (!mesh.triangleList.empty()) {
        return int64_t(mesh.triangleList.size() / 3);
    }
    int64_t count = 0;
    ForEachOnCell(mesh.triangles, [&](const int32_t*) { count += 2; });
    return count;
}

void Report(const ProgressCallback& progress, double done, double total) {
    if (progress && total > 0) {
        progress(std::min(1.0, done / total));
    }
}

// Streams whole blocks of bytes and reports progress against a known total.
class BlockWriter {
public:
    BlockWriter(OutputFile& out, const ProgressCallback& progress, uint64_t totalBytes)
        : out_(out), progress_(progress), total_(totalBytes) {}

    void write(const void* data, size_t size) {
        out_.write(data, size);
        written_ += size;
        Report(progress_, double(written_), double(total_));
    }

    // Writes a large array in kBlockBytes slices so progress keeps moving;
    // each slice is still a single write.
    void writeArray(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t offset = 0; offset < size; offset += kBlockBytes * 16) {
            write(bytes + offset, std::min(kBlockBytes * 16, size - offset));
        }
    }

private:
    OutputFile& out_;
    const ProgressCallback& progress_;
    uint64_t total_;
    uint64_t written_ = 0;
};

// ---- GLB -------------------------------------------------------------------

using namespace gltf;

struct Bounds {
    std::array<float, 3> min{}, max{};
};

Bounds PositionBounds(std::span<const Float3> vertices) {
    Bounds bounds;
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
    layout.tangentBytes = mesh.tangents.size() * sizeof(Float4);
    layout.indexBytes = uint64_t(layout.indexCount) * (layout.shortIndices ? 2 : 4);
    layout.imageBytes = mesh.normalTexturePng.size();
    layout.binBytes = PadTo4(layout.dataBytes());
    return layout;
}

// Characters a relative URI may hold as they are; others are %XX-encoded.
std::string PercentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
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
    const uint64_t vertices = layout.tangentBytes / sizeof(Float4);
    document["meshes"][0]["primitives"][0]["attributes"]["TANGENT"] = 4;
    document["accessors"].push_back(
        {{"bufferView", 4}, {"componentType", kFloat}, {"count", vertices}, {"type", "VEC4"}});
    document["bufferViews"].push_back({{"buffer", 0},
                                       {"byteOffset", tangentOffset},
                                       {"byteLength", layout.tangentBytes},
                                       {"byteStride", 16},
                                       {"target", kArrayBuffer}});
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
std::string GltfJson(const MeshView& mesh, const GlbLayout& layout, const std::string& bufferUri) {
    using nlohmann::json;
    const Bounds bounds = PositionBounds(mesh.vertices);
    const int64_t vertices = int64_t(mesh.vertices.size());
    const uint64_t normalOffset = layout.positionBytes;
    const uint64_t uvOffset = normalOffset + layout.normalBytes;
    const uint64_t indexOffset = uvOffset + layout.uvBytes + layout.tangentBytes;
    json document = {
        {"asset", {{"version", "2.0"}, {"generator", "gridmesh"}}},
        {"scene", 0},
        {"scenes", json::array({{{"nodes", {0}}}})},
        {"nodes", json::array({{{"mesh", 0}, {"name", "terrain"}}})},
        {"meshes", json::parse(TerrainMeshesJson())},
        {"materials", json::array({json::parse(TerrainMaterialJson())})},
        {"accessors",
         json::array({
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
         })},
        {"bufferViews", json::array({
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
                        })},
        {"buffers", json::array({{{"byteLength", layout.binBytes}}})},
    };
    if (!mesh.tangents.empty()) {
        AddNormalTexture(document, layout, uvOffset + layout.uvBytes);
    }
    if (!bufferUri.empty()) {
        document["buffers"][0]["uri"] = PercentEncoded(bufferUri);
    }
    if (!mesh.assetExtras.empty()) {
        document["asset"]["extras"] = json::parse(mesh.assetExtras);
    }
    if (mesh.translation) {
        document["nodes"][0]["translation"] = *mesh.translation;
    }
    std::string text = document.dump();
    text.resize(PadTo4(text.size()), ' ');  // the JSON chunk is padded with spaces
    return text;
}

// Writes blocks of records through `writer`, which reports the progress.
template <typename Record>
RecordBlock<Record> BlockOf(BlockWriter& writer) {
    return RecordBlock<Record>(
        kBlockBytes / sizeof(Record),
        [&writer](const void* data, size_t bytes) { writer.write(data, bytes); });
}

template <typename Index>
void WriteTriangleIndices(const MeshView& mesh, BlockWriter& writer) {
    using Corners = std::array<Index, 3>;
    static_assert(sizeof(Corners) == 3 * sizeof(Index));
    RecordBlock<Corners> block = BlockOf<Corners>(writer);
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        block.add({static_cast<Index>(corners[0]), static_cast<Index>(corners[1]),
                   static_cast<Index>(corners[2])});
    });
    block.finish();
}

void WriteChunkHeader(BlockWriter& writer, uint64_t length, uint32_t type) {
    const uint32_t header[2] = {uint32_t(length), type};
    writer.write(header, sizeof header);
}

// ---- PLY -------------------------------------------------------------------

struct PlyVertex {
    float x, y, z, nx, ny, nz, s, t;
};
static_assert(sizeof(PlyVertex) == 32);

#pragma pack(push, 1)
struct PlyTriangle {
    uint8_t count;
    int32_t a, b, c;
};
#pragma pack(pop)
static_assert(sizeof(PlyTriangle) == 13);

std::string PlyHeader(const MeshView& mesh, int64_t triangleCount) {
    return "ply\n"
           "format binary_little_endian 1.0\n"
           "comment gridmesh " +
           FormatGridSize(mesh.grid) +
           " grid\n"
           "element vertex " +
           std::to_string(mesh.vertices.size()) +
           "\n"
           "property float x\nproperty float y\nproperty float z\n"
           "property float nx\nproperty float ny\nproperty float nz\n"
           "property float s\nproperty float t\n"
           "element face " +
           std::to_string(triangleCount) +
           "\n"
           "property list uchar int vertex_indices\n"
           "end_header\n";
}

void WritePlyVertices(const MeshView& mesh, BlockWriter& writer) {
    RecordBlock<PlyVertex> block = BlockOf<PlyVertex>(writer);
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const Float3& p = mesh.vertices[i];
        const Float3& q = mesh.normals[i];
        const Float2& uv = mesh.uvs[i];
        block.add({p.x, p.y, p.z, q.x, q.y, q.z, uv.x, BottomUpTexCoord(uv.y)});
    }
    block.finish();
}

void WritePlyFaces(const MeshView& mesh, BlockWriter& writer) {
    RecordBlock<PlyTriangle> block = BlockOf<PlyTriangle>(writer);
    ForEachTriangle(mesh, [&](const int32_t* e) { block.add({3, e[0], e[1], e[2]}); });
    block.finish();
}

// ---- OBJ -------------------------------------------------------------------

// Formats OBJ lines into a block buffer with to_chars (shortest text that
// reads back as the same float) and writes whole blocks.
class TextBlock {
public:
    TextBlock(OutputFile& out) : out_(out), buffer_(kBlockBytes) {}

    // Room for the longest line: "f " and three triples of 11-digit numbers.
    void reserveLine() {
        if (buffer_.size() - used_ < 256) {
            flush();
        }
    }
    void text(std::string_view s) {
        std::memcpy(buffer_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void number(float value) { append(value); }
    void number(int64_t value) { append(value); }
    void character(char c) { buffer_[used_++] = c; }
    void flush() {
        out_.write(buffer_.data(), used_);
        used_ = 0;
    }

private:
    template <typename T>
    void append(T value) {
        auto result = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value);
        used_ = size_t(result.ptr - buffer_.data());
    }

    OutputFile& out_;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

void ObjFloatLine(TextBlock& block, std::string_view tag, std::initializer_list<float> values) {
    block.reserveLine();
    block.text(tag);
    for (float value : values) {
        block.character(' ');
        block.number(value);
    }
    block.character('\n');
}

void ObjFaceCorner(TextBlock& block, int32_t index) {
    const int64_t oneBased = int64_t(index) + 1;
    block.character(' ');
    block.number(oneBased);
    block.character('/');
    block.number(oneBased);
    block.character('/');
    block.number(oneBased);
}

// Returns the number of triangles written.
int64_t ObjFaces(TextBlock& block, const MeshView& mesh) {
    int64_t count = 0;
    ForEachTriangle(mesh, [&](const int32_t* e) {
        block.reserveLine();
        block.character('f');
        for (int k = 0; k < 3; ++k) {
            ObjFaceCorner(block, e[k]);
        }
        block.character('\n');
        ++count;
    });
    return count;
}

}  // namespace

// One mesh of one triangle list: positions, normals and texture coordinates
// in accessors 0 to 2, indices in 3, the terrain material.
std::string TerrainMeshesJson() {
    return R"([{"name":"terrain","primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},)"
           R"("indices":3,"material":0,"mode":4}]}])";
}

// Ground is neither metal nor glossy: without a material viewers fall back
// to a default that turns slopes facing away from the light black.
std::string TerrainMaterialJson() {
    return R"({"name":"terrain","pbrMetallicRoughness":{"baseColorFactor":[0.8,0.8,0.8,1.0],)"
           R"("metallicFactor":0.0,"roughnessFactor":1.0}})";
}

std::optional<MeshFormat> MeshFormatForPath(std::string_view path) {
    if (HasExtension(path, ".glb")) {
        return MeshFormat::Glb;
    }
    if (HasExtension(path, ".gltf")) {
        return MeshFormat::Gltf;
    }
    if (HasExtension(path, ".ply")) {
        return MeshFormat::Ply;
    }
    if (HasExtension(path, ".obj")) {
        return MeshFormat::Obj;
    }
    if (HasExtension(path, ".stl")) {
        return MeshFormat::Stl;
    }
    if (HasExtension(path, ".3mf")) {
        return MeshFormat::ThreeMf;
    }
    return std::nullopt;
}

namespace {

int64_t TrianglesOfGltf(const MeshView& mesh, const OutputFile& out) {
    const int64_t triangleCount = CountTriangles(mesh);
    if (triangleCount == 0) {
        throw ToolError("cannot write " + out.target() +
                        ": every cell is a hole, and a glTF mesh needs at least "
                        "one triangle");
    }
    return triangleCount;
}

// The buffer's arrays, then the triangles' indices, then zeros to a multiple of 4.
void WriteGltfBuffer(const MeshView& mesh, const GlbLayout& layout, BlockWriter& writer) {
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
    const uint8_t padding[3] = {};
    writer.write(padding, layout.binBytes - layout.dataBytes());
}

}  // namespace

int64_t WriteGlb(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress) {
    const int64_t triangleCount = TrianglesOfGltf(mesh, out);
    const GlbLayout layout = LayOutGlbBuffer(mesh, triangleCount);
    const std::string json = GltfJson(mesh, layout, "");
    const uint64_t total = 12 + 8 + json.size() + 8 + layout.binBytes;
    if (total > std::numeric_limits<uint32_t>::max()) {
        throw ToolError(
            "cannot write " + out.target() + ": the mesh needs " + std::to_string(total) +
            " bytes, more than the 4 GiB a GLB file can hold (write .ply or .obj instead)");
    }

    BlockWriter writer(out, progress, total);
    const uint32_t header[3] = {kGlbMagic, 2, uint32_t(total)};
    writer.write(header, sizeof header);
    WriteChunkHeader(writer, json.size(), kJsonChunk);
    writer.write(json.data(), json.size());
    WriteChunkHeader(writer, layout.binBytes, kBinChunk);
    WriteGltfBuffer(mesh, layout, writer);
    return triangleCount;
}

int64_t WriteGltf(const MeshView& mesh, OutputFile& json, OutputFile& buffer,
                  const std::string& bufferUri, const ProgressCallback& progress) {
    const int64_t triangleCount = TrianglesOfGltf(mesh, json);
    const GlbLayout layout = LayOutGlbBuffer(mesh, triangleCount);
    const std::string text = GltfJson(mesh, layout, bufferUri);
    json.write(text.data(), text.size());
    BlockWriter writer(buffer, progress, layout.binBytes);
    WriteGltfBuffer(mesh, layout, writer);
    return triangleCount;
}

std::string GltfBufferPath(const std::string& gltfPath) {
    return gltfPath.substr(0, gltfPath.size() - std::string_view(".gltf").size()) + ".bin";
}

int64_t WritePly(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress) {
    const int64_t triangleCount = CountTriangles(mesh);
    const std::string header = PlyHeader(mesh, triangleCount);
    const uint64_t total = header.size() + uint64_t(mesh.vertices.size()) * sizeof(PlyVertex) +
                           uint64_t(triangleCount) * sizeof(PlyTriangle);
    BlockWriter writer(out, progress, total);
    writer.write(header.data(), header.size());
    WritePlyVertices(mesh, writer);
    WritePlyFaces(mesh, writer);
    return triangleCount;
}

int64_t WriteObj(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress) {
    TextBlock block(out);
    block.text("# gridmesh " + FormatGridSize(mesh.grid) + " grid\n");
    // Progress counts vertex lines of the three sections and cells alike.
    const size_t count = mesh.vertices.size();
    const double total =
        3.0 * double(count) + double(mesh.triangles.size() / 6 + mesh.triangleList.size() / 3);
    auto tick = [&](size_t done) {
        if ((done & 0xffff) == 0) {
            Report(progress, double(done), total);
        }
    };
    for (size_t i = 0; i < count; ++i, tick(i)) {
        const Float3& v = mesh.vertices[i];
        ObjFloatLine(block, "v", {v.x, v.y, v.z});
    }
    for (size_t i = 0; i < count; ++i, tick(count + i)) {
        const Float2& uv = mesh.uvs[i];
        ObjFloatLine(block, "vt", {uv.x, BottomUpTexCoord(uv.y)});
    }
    for (size_t i = 0; i < count; ++i, tick(2 * count + i)) {
        const Float3& n = mesh.normals[i];
        ObjFloatLine(block, "vn", {n.x, n.y, n.z});
    }
    const int64_t triangleCount = ObjFaces(block, mesh);
    block.flush();
    Report(progress, total, total);
    return triangleCount;
}

int64_t WriteMesh(MeshFormat format, const MeshView& mesh, OutputFile& out,
                  const ProgressCallback& progress) {
    switch (format) {
        case MeshFormat::Glb:
            return WriteGlb(mesh, out, progress);
        case MeshFormat::Gltf:
            break;
        case MeshFormat::Ply:
            return WritePly(mesh, out, progress);
        case MeshFormat::Obj:
            return WriteObj(mesh, out, progress);
        case MeshFormat::Stl:
            return WriteStl(mesh, out, 1.0f, progress);
        case MeshFormat::ThreeMf:
            return Write3mf(mesh, out, 1.0f, progress);
    }
    throw ToolError("cannot write " + out.target() + ": unknown mesh format");
}

}  // namespace gridmesh::tool
