// Independent readers for the mesh files the command writes: tinygltf for
// GLB, meshoptimizer's decoders for the compressed GLB, tinyobjloader for
// OBJ, and a minimal binary PLY parser.
#pragma once

#include <meshoptimizer.h>
#include <tiny_gltf.h>
#include <tiny_obj_loader.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/tools/tool_test_support.h"

namespace gridmesh::tool::testing {

// Triangles (three indices each, corners in their order) sorted, to compare
// meshes whose triangle order differs.
template <typename Index>
std::vector<std::array<int64_t, 3>> SortedTriangles(const std::vector<Index>& indices) {
    std::vector<std::array<int64_t, 3>> triangles;
    // Stops once fewer than three entries remain, so a trailing partial triangle is dropped and an
    // empty buffer yields no triangles.
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
        triangles.push_back(
            {int64_t(indices[t]), int64_t(indices[t + 1]), int64_t(indices[t + 2])});
    }
    // Only the list of triangles is sorted; corners keep their order, so (0, 4, 1) and (4, 1, 0)
    // stay different triangles and a writer that rotates corners fails the comparison.
    std::sort(triangles.begin(), triangles.end());
    return triangles;
}

inline tinygltf::Model LoadGlb(const std::string& path) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string error, warning;
    // On failure the loader's error text goes into the exception; warnings are dropped even when
    // loading succeeds.
    if (!loader.LoadBinaryFromFile(&model, &error, &warning, path)) {
        throw std::runtime_error("tinygltf: " + error);
    }
    return model;
}

// The elements of accessor `index`, each as `T` (float for float accessors,
// uint32_t for indices of either width).
template <typename T>
std::vector<T> AccessorValues(const tinygltf::Model& model, int index) {
    // at() throws std::out_of_range for an index past the end of any of the three arrays, so a bad
    // reference in the file fails the test.
    const tinygltf::Accessor& accessor = model.accessors.at(size_t(index));
    const tinygltf::BufferView& view = model.bufferViews.at(size_t(accessor.bufferView));
    // The first element sits at the buffer's bytes plus both the view's and the accessor's
    // offsets.
    const uint8_t* data =
        model.buffers.at(size_t(view.buffer)).data.data() + view.byteOffset + accessor.byteOffset;
    // Components per element come from the accessor type, e.g. 3 for VEC3, so a VEC3 accessor with
    // count 4 yields 12 values.
    const size_t components = size_t(tinygltf::GetNumComponentsInType(uint32_t(accessor.type)));
    std::vector<T> values(accessor.count * components);
    for (size_t i = 0; i < values.size(); ++i) {
        // Elements are read packed back to back, value i at i times the component size, and each
        // value is converted to T; the component type is checked for every value.
        switch (accessor.componentType) {
            case TINYGLTF_COMPONENT_TYPE_FLOAT: {
                float f;
                std::memcpy(&f, data + 4 * i, 4);
                values[i] = T(f);
                break;
            }
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
                uint16_t u;
                std::memcpy(&u, data + 2 * i, 2);
                values[i] = T(u);
                break;
            }
            case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
                uint32_t u;
                std::memcpy(&u, data + 4 * i, 4);
                values[i] = T(u);
                break;
            }
            // Any component type besides 32-bit float and 16- or 32-bit unsigned integers throws.
            default:
                throw std::runtime_error("unexpected component type");
        }
    }
    return values;
}

// A GLB's JSON document and BIN chunk, read by hand.
struct GlbChunks {
    nlohmann::json document;
    std::string bin;
};

inline GlbChunks ReadGlbChunks(const std::string& bytes) {
    uint32_t words[5];
    // 28 bytes is the 12-byte header plus the two 8-byte chunk headers, the least a GLB with both
    // chunks can have.
    if (bytes.size() < 28) {
        throw std::runtime_error("short GLB");
    }
    std::memcpy(words, bytes.data(), sizeof words);
    // words[0] must be the GLB magic and words[2], the header's total length, must match the file
    // size; the version in words[1] and the JSON chunk type in words[4] are not checked.
    if (words[0] != 0x46546c67u || words[2] != bytes.size()) {
        throw std::runtime_error("bad GLB header");
    }
    // The JSON chunk data starts at 20 (12-byte header, 8-byte chunk header), and the BIN chunk
    // header follows it; with jsonLength 100 the BIN header sits at 120 and its data at 128.
    const size_t jsonLength = words[3], binAt = 20 + jsonLength;
    uint32_t binHeader[2];
    std::memcpy(binHeader, bytes.data() + binAt, 8);
    // The BIN chunk must run exactly to the end of the file, so extra bytes after it are rejected
    // as well as a short chunk.
    if (binAt + 8 + binHeader[0] != bytes.size()) {
        throw std::runtime_error("bad BIN chunk length");
    }
    // nlohmann::json::parse throws its own exception on malformed JSON.
    return {nlohmann::json::parse(bytes.substr(20, jsonLength)),
            bytes.substr(binAt + 8, binHeader[0])};
}

// The decoded elements of a compressed GLB's buffer view `view`, each
// `byteStride` bytes.
inline std::vector<uint8_t> DecodeView(const GlbChunks& glb, int view) {
    const nlohmann::json& ext =
        glb.document["bufferViews"][size_t(view)]["extensions"]["EXT_meshopt_compression"];
    // Only buffer 0, which in a GLB is the BIN chunk, is read; any other buffer number throws.
    if (ext["buffer"] != 0) {
        throw std::runtime_error("compressed data outside the BIN chunk");
    }
    // count and byteStride size the output as count × stride bytes, while byteOffset and
    // byteLength locate the compressed bytes inside the BIN chunk.
    const size_t count = ext["count"], stride = ext["byteStride"];
    const auto* data =
        reinterpret_cast<const unsigned char*>(glb.bin.data()) + size_t(ext["byteOffset"]);
    const size_t length = ext["byteLength"];
    std::vector<uint8_t> out(count * stride);
    // Views whose extension mode is "TRIANGLES" go through the index decoder and every other mode
    // through the vertex decoder; both return 0 on success.
    const int status = ext["mode"] == "TRIANGLES"
                           ? meshopt_decodeIndexBuffer(out.data(), count, stride, data, length)
                           : meshopt_decodeVertexBuffer(out.data(), count, stride, data, length);
    if (status != 0) {
        throw std::runtime_error("view " + std::to_string(view) + " does not decode");
    }
    return out;
}

// The compressed GLB's positions as a loader places them (the stored 16-bit
// values through the node's translation and scale) and its triangles.
struct CompressedMesh {
    std::vector<std::array<double, 3>> positions;
    std::vector<uint32_t> indices;
};

inline CompressedMesh ReadCompressedGlb(const std::string& path) {
    // View 0 is read as positions and view 3 as the index buffer; the first node's translation and
    // scale turn the stored values into placed positions.
    const GlbChunks glb = ReadGlbChunks(ReadBytes(path));
    const nlohmann::json& node = glb.document["nodes"][0];
    const std::vector<uint8_t> positions = DecodeView(glb, 0), indices = DecodeView(glb, 3);
    CompressedMesh mesh;
    // Each decoded position element takes 8 bytes, four 16-bit values, of which only the first
    // three are read.
    mesh.positions.resize(positions.size() / 8);
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            uint16_t q;
            std::memcpy(&q, positions.data() + 8 * i + 2 * k, 2);
            // Each axis maps as translation + q × scale, e.g. translation 10, scale 0.5 and q 4
            // give 12.
            mesh.positions[i][k] =
                double(node["translation"][k]) + double(q) * double(node["scale"][k]);
        }
    }
    // componentType 5123 on accessor 3 selects 2-byte indices; any other value is taken as 4
    // bytes.
    const size_t indexBytes = glb.document["accessors"][3]["componentType"] == 5123 ? 2 : 4;
    mesh.indices.resize(indices.size() / indexBytes);
    for (size_t i = 0; i < mesh.indices.size(); ++i) {
        uint32_t index = 0;
        // The copy fills the low bytes of a zeroed uint32_t, which yields the index value on a
        // little-endian host.
        std::memcpy(&index, indices.data() + indexBytes * i, indexBytes);
        mesh.indices[i] = index;
    }
    return mesh;
}

struct ObjFile {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
};

inline ObjFile LoadObj(const std::string& path) {
    ObjFile obj;
    std::vector<tinyobj::material_t> materials;
    std::string warning, error;
    // Materials are discarded, and warnings are dropped even on success.
    if (!tinyobj::LoadObj(&obj.attrib, &obj.shapes, &materials, &warning, &error, path.c_str())) {
        throw std::runtime_error("tinyobjloader: " + error);
    }
    return obj;
}

struct PlyFile {
    std::vector<std::string> headerLines;
    std::vector<float> vertexValues;   // 8 per vertex: x y z nx ny nz s t
    std::vector<int32_t> faceIndices;  // 3 per face
    // Bytes left after the last face record; zero means the body ends exactly where the header's
    // counts say.
    size_t trailingBytes = 0;
};

// Reads the binary body by the counts in the header; faces must be
// triangles with a uchar count.
inline PlyFile LoadPly(const std::string& path) {
    const std::string bytes = ReadBytes(path);
    // The first "end_header\n" ends the text header; a header whose lines end in "\r\n" is not
    // found.
    const size_t bodyStart = bytes.find("end_header\n");
    if (bodyStart == std::string::npos) {
        throw std::runtime_error("no end_header");
    }
    PlyFile ply;
    // The header text stops before the end_header line, so headerLines holds every line before it,
    // index 0 being the first.
    std::istringstream header(bytes.substr(0, bodyStart));
    size_t vertices = 0, faces = 0;
    for (std::string line; std::getline(header, line);) {
        ply.headerLines.push_back(line);
        // sscanf leaves its target untouched when the line does not match, so each count is set
        // only by its own element line, and a later matching line overrides an earlier one.
        std::sscanf(line.c_str(), "element vertex %zu", &vertices);
        std::sscanf(line.c_str(), "element face %zu", &faces);
    }
    // at walks through the body; each vertex takes 32 bytes, eight 4-byte floats copied as stored.
    size_t at = bodyStart + std::strlen("end_header\n");
    ply.vertexValues.resize(vertices * 8);
    // The size check comes before the copy, so a truncated body throws instead of reading past the
    // string.
    if (bytes.size() < at + vertices * 32) {
        throw std::runtime_error("short vertex data");
    }
    std::memcpy(ply.vertexValues.data(), bytes.data() + at, vertices * 32);
    at += vertices * 32;
    // Each face record is 13 bytes: a one-byte corner count that must be 3, then three 4-byte
    // int32 indices.
    for (size_t f = 0; f < faces; ++f, at += 13) {
        if (bytes.size() < at + 13 || bytes[at] != 3) {
            throw std::runtime_error("bad face record");
        }
        int32_t corners[3];
        std::memcpy(corners, bytes.data() + at + 1, 12);
        ply.faceIndices.insert(ply.faceIndices.end(), corners, corners + 3);
    }
    ply.trailingBytes = bytes.size() - at;
    return ply;
}

}  // namespace gridmesh::tool::testing
