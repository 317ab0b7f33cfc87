// The compressed GLB read back by hand and decoded with meshoptimizer's own
// decoders: the quantised values come back, within half a step of the mesh.
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

#include "tests/tools/mesh_fixture.h"
#include "tests/tools/tool_test_support.h"
#include "tools/outputs/glb_compress.h"
#include "tools/stages/simplify.h"

namespace gridmesh::tool {
namespace {

using nlohmann::json;

struct Glb {
    json document;
    std::string bin;
};

Glb ReadGlb(const std::string& bytes) {
    uint32_t words[5];
    std::memcpy(words, bytes.data(), sizeof words);
    EXPECT_EQ(words[0], 0x46546c67u);
    EXPECT_EQ(words[2], bytes.size());
    const size_t jsonLength = words[3], binAt = 20 + jsonLength;
    uint32_t binHeader[2];
    std::memcpy(binHeader, bytes.data() + binAt, 8);
    EXPECT_EQ(binAt + 8 + binHeader[0], bytes.size());
    return {json::parse(bytes.substr(20, jsonLength)), bytes.substr(binAt + 8, binHeader[0])};
}

// The decoded elements of buffer view `view`, each `stride` bytes.
std::vector<uint8_t> Decode(const Glb& glb, int view) {
    const json& ext =
        glb.document["bufferViews"][size_t(view)]["extensions"]["EXT_meshopt_compression"];
    EXPECT_EQ(ext["buffer"], 0);
    const size_t count = ext["count"], stride = ext["byteStride"];
    const auto* data =
        reinterpret_cast<const unsigned char*>(glb.bin.data()) + size_t(ext["byteOffset"]);
    const size_t length = ext["byteLength"];
    std::vector<uint8_t> out(count * stride);
    const int status = ext["mode"] == "TRIANGLES"
                           ? meshopt_decodeIndexBuffer(out.data(), count, stride, data, length)
                           : meshopt_decodeVertexBuffer(out.data(), count, stride, data, length);
    EXPECT_EQ(status, 0) << "view " << view;
    return out;
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(CompressedGlb, DecodesToTheQuantisedMesh) {
    const testing::GridFixture grid(
        {40, 30}, [](int x, int z) { return 20.0f * testing::Hash(x / 4, z / 4); },
        [](int x, int z) { return x != 7 || z < 10; });
    for (const bool simplified : {false, true}) {
        SCOPED_TRACE(simplified ? "simplified" : "whole grid");
        IndexedMesh mesh = simplified
                               ? SimplifyMesh(grid.view(), {.maxError = 0.5, .maxTriangles = {}})
                               : IndexedCopy(grid.view());
        OrderForDrawing(mesh);
        testing::ScratchDir dir;
        OutputFile out(dir.file("c.glb"));
        const CompressedGlbSizes sizes = WriteCompressedGlb(mesh, out);
        out.commit();
        const std::string bytes = testing::ReadBytes(dir.file("c.glb"));
        EXPECT_EQ(sizes.fileBytes, bytes.size());
        EXPECT_LT(sizes.fileBytes, sizes.plainBufferBytes / 2);
        const Glb glb = ReadGlb(bytes);
        for (const char* name : {"KHR_mesh_quantization", "EXT_meshopt_compression"}) {
            EXPECT_NE(std::find(glb.document["extensionsRequired"].begin(),
                                glb.document["extensionsRequired"].end(), name),
                      glb.document["extensionsRequired"].end());
        }
        const json& node = glb.document["nodes"][0];
        const double step = node["scale"][0];
        EXPECT_EQ(node["scale"][1], step);
        EXPECT_EQ(node["scale"][2], step);

        const std::vector<uint8_t> positions = Decode(glb, 0), normals = Decode(glb, 1),
                                   uvs = Decode(glb, 2);
        const std::vector<uint8_t> indices = Decode(glb, 3);
        ASSERT_EQ(positions.size(), mesh.vertices.size() * 8);
        uint16_t high[3] = {0, 0, 0};
        for (size_t i = 0; i < mesh.vertices.size(); ++i) {
            const float original[3] = {mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z};
            const float normal[3] = {mesh.normals[i].x, mesh.normals[i].y, mesh.normals[i].z};
            for (size_t k = 0; k < 3; ++k) {
                const uint16_t q = At<uint16_t>(positions, 8 * i + 2 * k);
                high[k] = std::max(high[k], q);
                EXPECT_NEAR(double(node["translation"][k]) + q * step, original[k], step * 0.5001)
                    << i;
                EXPECT_NEAR(At<int8_t>(normals, 4 * i + k) / 127.0, normal[k], 0.5 / 127 + 1e-6)
                    << i;
            }
            EXPECT_NEAR(At<uint16_t>(uvs, 4 * i) / 65535.0, mesh.uvs[i].x, 0.5 / 65535 + 1e-7) << i;
            EXPECT_NEAR(At<uint16_t>(uvs, 4 * i + 2) / 65535.0, mesh.uvs[i].y, 0.5 / 65535 + 1e-7)
                << i;
        }
        const json& bounds = glb.document["accessors"][0];
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(bounds["max"][k], high[k]);
        }
        ASSERT_EQ(indices.size(), mesh.indices.size() * 2) << "16-bit indices below 65535 vertices";
        // The codec keeps the triangles' order and winding; it may rotate each one's corners.
        for (size_t t = 0; t + 3 <= mesh.indices.size(); t += 3) {
            const uint32_t got[3] = {At<uint16_t>(indices, 2 * t), At<uint16_t>(indices, 2 * t + 2),
                                     At<uint16_t>(indices, 2 * t + 4)};
            bool same = false;
            for (size_t r = 0; r < 3; ++r) {
                same =
                    same || (got[r] == mesh.indices[t] && got[(r + 1) % 3] == mesh.indices[t + 1] &&
                             got[(r + 2) % 3] == mesh.indices[t + 2]);
            }
            EXPECT_TRUE(same) << "triangle " << t / 3;
        }
    }
}

TEST(CompressedGlb, GridFromItsOwnArraysIsTheFileOfAnOrderedCopy) {
    // The command writes the full grid through DrawingOrderOf, reading the
    // vertices from the grid's arrays; the file must be the one an ordered
    // copy gives, byte for byte, with holes dropping vertices or not.
    for (const bool holes : {false, true}) {
        SCOPED_TRACE(holes ? "holes" : "every cell on");
        const testing::GridFixture grid(
            {23, 17}, [](int x, int z) { return 9.0f * testing::Hash(x, z / 2); },
            [&](int x, int z) { return !holes || (x + 2 * z) % 7 != 0; });
        IndexedMesh copy = IndexedCopy(grid.view());
        OrderForDrawing(copy);
        EXPECT_EQ(copy.vertices.size() < grid.vertices.size(), holes)
            << "the corner sample (0, 0) has only an off cell";
        testing::ScratchDir dir;
        OutputFile fromCopy(dir.file("copy.glb")), fromArrays(dir.file("arrays.glb"));
        const CompressedGlbSizes copySizes = WriteCompressedGlb(copy, fromCopy);
        const CompressedGlbSizes arraySizes =
            WriteCompressedGlb(grid.view(), DrawingOrderOf(grid.view()), fromArrays);
        fromCopy.commit();
        fromArrays.commit();
        EXPECT_EQ(copySizes.triangles, arraySizes.triangles);
        EXPECT_EQ(copySizes.plainBufferBytes, arraySizes.plainBufferBytes);
        const std::string bytes = testing::ReadBytes(dir.file("copy.glb"));
        EXPECT_GT(bytes.size(), 100u);
        EXPECT_TRUE(bytes == testing::ReadBytes(dir.file("arrays.glb")));
    }
}

}  // namespace
}  // namespace gridmesh::tool
