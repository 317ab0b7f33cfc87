// Mesh files read back by independent readers, from a small hand-made mesh.
#include "tools/outputs/mesh_writer.h"

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/tools/mesh_file_readback.h"
#include "tools/gridmesh.h"
#include "tools/outputs/normal_map.h"
#include "tools/stages/mesh_check.h"

namespace gridmesh::tool {
namespace {

using testing::ScratchDir;

// A grid with distinct values everywhere, the job's triangle order for on
// cells, and zeros for every cell whose index is a multiple of `holeEvery`.
struct SyntheticMesh {
    GridSize grid;
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<int32_t> triangles;
    std::vector<int32_t> onCellEntries;  // what the index buffer should hold

    // Samples are laid out row by row, sample x + z × width, so index i maps back to (i % width, i
    // / width).
    SyntheticMesh(GridSize size, int holeEvery) : grid(size) {
        const int32_t w = size.width, d = size.depth;
        for (int32_t z = 0; z < d; ++z) {
            for (int32_t x = 0; x < w; ++x) {
                // Heights, normals and texture coordinates vary with both x and z so that a
                // swapped or shifted array shows up in the comparisons.
                const float h = std::sin(0.7f * float(x)) * std::cos(0.3f * float(z)) - 0.25f;
                vertices.push_back({1.5f * float(x), h, 0.5f * float(z) - 1.0f});
                const float len = std::sqrt(h * h + 1.0f);
                normals.push_back({h / len, 1.0f / len, -0.1f * h});
                uvs.push_back({float(x) / float(w - 1), float(z) / float(d - 1)});
            }
        }
        for (int32_t z = 0; z + 1 < d; ++z) {
            for (int32_t x = 0; x + 1 < w; ++x) {
                // c numbers cells row by row over width − 1 columns and v is the cell's
                // lowest-index corner; e.g. on a 4 × 3 grid cell (1, 1) is c = 4 with v = 5.
                const int32_t c = x + z * (w - 1), v = x + z * w;
                // holeEvery 0 keeps every cell; otherwise cell 0 is always a hole, and holeEvery 1
                // turns every cell off. On a 4 × 3 grid with holeEvery 4, cells 0 and 4 of the six
                // are off, leaving 8 triangles.
                const bool on = holeEvery == 0 || c % holeEvery != 0;
                // Two triangles split the cell along the diagonal from v to v + w + 1.
                const int32_t six[6] = {v, v + w + 1, v + 1, v, v + w, v + w + 1};
                for (int32_t e : six) {
                    // Off cells still take six entries, all zero, so triangles keeps 6 entries per
                    // cell while onCellEntries holds only the on cells.
                    triangles.push_back(on ? e : 0);
                }
                if (on) {
                    onCellEntries.insert(onCellEntries.end(), six, six + 6);
                }
            }
        }
    }

    MeshView view() const { return {grid, vertices, uvs, normals, triangles}; }
};

// Components come out x y z per element, in sample order, the layout the readers return.
std::vector<float> Flatten(const std::vector<Float3>& values) {
    std::vector<float> flat;
    for (const Float3& v : values) {
        flat.insert(flat.end(), {v.x, v.y, v.z});
    }
    return flat;
}

std::vector<float> Flatten(const std::vector<Float2>& values) {
    std::vector<float> flat;
    for (const Float2& v : values) {
        flat.insert(flat.end(), {v.x, v.y});
    }
    return flat;
}

// Writes the file and checks the triangle count the writer returns.
void WriteFile(MeshFormat format, const SyntheticMesh& mesh, const std::string& path) {
    OutputFile out(path);
    // The writer's return value must equal the on cells' triangle count, two per on cell.
    EXPECT_EQ(WriteMesh(format, mesh.view(), out), int64_t(mesh.onCellEntries.size() / 3));
    out.commit();
}

// The cases cover holes on a tiny grid, the largest vertex count 16-bit indices hold, and the
// first count that needs 32-bit ones.
TEST(GlbWriter, ReadsBackWithOffCellsLeftOutAndTheNarrowestValidIndexType) {
    struct Case {
        GridSize grid;
        int holeEvery;
        int componentType;
    };
    // 65535 vertices still fit 16-bit indices (largest 65534); 65536 do not.
    const std::vector<Case> cases = {
        {{4, 3}, 4, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT},
        {{255, 257}, 7, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT},
        {{256, 256}, 0, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        // The grid size labels any failure with the case it came from.
        SCOPED_TRACE(FormatGridSize(c.grid));
        const SyntheticMesh mesh(c.grid, c.holeEvery);
        const std::string path = dir.file("mesh.glb");
        WriteFile(MeshFormat::Glb, mesh, path);

        const tinygltf::Model model = testing::LoadGlb(path);
        ASSERT_EQ(model.meshes.size(), 1u);
        const tinygltf::Primitive& primitive = model.meshes[0].primitives.at(0);
        EXPECT_EQ(primitive.mode, TINYGLTF_MODE_TRIANGLES);
        const int position = primitive.attributes.at("POSITION");
        // Vertex arrays are compared exactly and in sample order, so vertices used only by off
        // cells must still be written.
        EXPECT_EQ(testing::AccessorValues<float>(model, position), Flatten(mesh.vertices));
        EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL")),
                  Flatten(mesh.normals));
        EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("TEXCOORD_0")),
                  Flatten(mesh.uvs));

        const tinygltf::Accessor& indices = model.accessors.at(size_t(primitive.indices));
        EXPECT_EQ(indices.componentType, c.componentType);
        const std::vector<uint32_t> entries =
            testing::AccessorValues<uint32_t>(model, primitive.indices);
        // Sorting lets the writer reorder triangles, while each triangle's corners must still
        // appear in the job's order.
        EXPECT_EQ(testing::SortedTriangles(entries), testing::SortedTriangles(mesh.onCellEntries));

        // Bounds are exact: a float printed so it reads back as itself.
        const tinygltf::Accessor& positions = model.accessors.at(size_t(position));
        for (int axis = 0; axis < 3; ++axis) {
            // The expected bounds come from all vertices, off-cell ones included, and the
            // accessor's stored doubles are narrowed back to float before the exact comparison.
            float low = INFINITY, high = -INFINITY;
            for (const Float3& v : mesh.vertices) {
                const float value = axis == 0 ? v.x : axis == 1 ? v.y : v.z;
                low = std::min(low, value);
                high = std::max(high, value);
            }
            EXPECT_EQ(float(positions.minValues.at(size_t(axis))), low) << "axis " << axis;
            EXPECT_EQ(float(positions.maxValues.at(size_t(axis))), high) << "axis " << axis;
        }
    }
}

// Readers find TANGENT and the material's normalTexture among the usual
// arrays, the PNG decoded as it was encoded.
TEST(GlbWriter, CarriesTangentsAndTheNormalTextureWhenGiven) {
    const SyntheticMesh mesh({4, 3}, 5);
    std::vector<Float4> tangents;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        // w alternates 1 and −1 between even and odd vertices and y grows with i, so every tangent
        // is distinct.
        tangents.push_back({1.0f, 0.01f * float(i), 0.0f, i % 2 ? -1.0f : 1.0f});
    }
    const GridSize texels{5, 2};
    std::vector<uint8_t> rgb(3 * size_t(texels.samples()));
    for (size_t i = 0; i < rgb.size(); ++i) {
        // The uint8_t cast wraps the values: the 30 bytes of a 5 × 2 image run 0, 17, and so on up
        // to 17 × 29 = 493, stored as 237.
        rgb[i] = uint8_t(17 * i);
    }
    const std::vector<uint8_t> png = EncodeRgbPng(texels, rgb);
    MeshView view = mesh.view();
    view.tangents = tangents;
    view.normalTexturePng = png;
    ScratchDir dir;
    {
        OutputFile out(dir.file("textured.glb"));
        WriteGlb(view, out);
        out.commit();
    }
    const tinygltf::Model model = testing::LoadGlb(dir.file("textured.glb"));
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const int tangent = primitive.attributes.at("TANGENT");
    EXPECT_EQ(model.accessors.at(size_t(tangent)).type, TINYGLTF_TYPE_VEC4);
    std::vector<float> flat;
    for (const Float4& t : tangents) {
        flat.insert(flat.end(), {t.x, t.y, t.z, t.w});
    }
    EXPECT_EQ(testing::AccessorValues<float>(model, tangent), flat);
    EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL")),
              Flatten(mesh.normals));
    EXPECT_EQ(testing::SortedTriangles(testing::AccessorValues<uint32_t>(model, primitive.indices)),
              testing::SortedTriangles(mesh.onCellEntries));

    const int texture = model.materials.at(0).normalTexture.index;
    // The material's normalTexture must point at texture 0.
    ASSERT_EQ(texture, 0);
    const tinygltf::Image& image = model.images.at(size_t(model.textures.at(0).source));
    EXPECT_EQ(image.mimeType, "image/png");
    ASSERT_EQ(image.width, texels.width);
    ASSERT_EQ(image.height, texels.depth);
    // A decoded image may carry an alpha channel, so pixels are indexed by the reported channel
    // count and only the first three channels compared.
    const size_t channels = size_t(image.component);
    ASSERT_GE(channels, 3u);
    for (size_t p = 0; p < size_t(texels.samples()); ++p) {
        for (size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(image.image.at(channels * p + c), rgb[3 * p + c]) << p << "," << c;
        }
    }
}

TEST(GlbWriter, AllCellsOffIsAnErrorAndLeavesNoFile) {
    ScratchDir dir;
    // holeEvery 1 turns off both cells of a 3 × 2 grid.
    const SyntheticMesh mesh({3, 2}, 1);
    {
        // The OutputFile goes out of scope without commit, and the check below expects no file to
        // remain.
        OutputFile out(dir.file("holes.glb"));
        try {
            WriteGlb(mesh.view(), out);
            // Reached only if WriteGlb returns normally.
            ADD_FAILURE() << "written";
        } catch (const ToolError& error) {
            EXPECT_NE(std::string(error.what()).find("every cell is a hole"), std::string::npos)
                << error.what();
        }
    }
    // The directory must hold no entries at all after the failed write.
    EXPECT_TRUE(dir.entries().empty());
}

TEST(PlyWriter, ReadsBackInterleavedWithBottomUpTexCoords) {
    ScratchDir dir;
    const SyntheticMesh mesh({5, 4}, 3);
    WriteFile(MeshFormat::Ply, mesh, dir.file("mesh.ply"));
    const testing::PlyFile ply = testing::LoadPly(dir.file("mesh.ply"));

    // headerLines[0] is the first header line, so the format must be on the second.
    EXPECT_EQ(ply.headerLines.at(1), "format binary_little_endian 1.0");
    EXPECT_NE(std::find(ply.headerLines.begin(), ply.headerLines.end(),
                        "property list uchar int vertex_indices"),
              ply.headerLines.end());
    ASSERT_EQ(ply.vertexValues.size(), mesh.vertices.size() * 8);
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const float* v = &ply.vertexValues[8 * i];
        const Float3 p = mesh.vertices[i], n = mesh.normals[i];
        // Each PLY vertex holds position, normal and texture coordinate in that order, with v
        // flipped to 1 − v.
        EXPECT_EQ(
            std::vector<float>(v, v + 8),
            (std::vector<float>{p.x, p.y, p.z, n.x, n.y, n.z, mesh.uvs[i].x, 1.0f - mesh.uvs[i].y}))
            << "vertex " << i;
    }
    EXPECT_EQ(testing::SortedTriangles(ply.faceIndices),
              testing::SortedTriangles(mesh.onCellEntries));
    // Zero trailing bytes shows the file ends at the last face record the header counts.
    EXPECT_EQ(ply.trailingBytes, 0u);
}

TEST(ObjWriter, ReadsBackWithOneBasedFacesOfOnCells) {
    ScratchDir dir;
    // holeEvery 2 turns off every even-numbered cell of the 4 × 3 cells, leaving six cells and
    // twelve triangles.
    const SyntheticMesh mesh({5, 4}, 2);
    WriteFile(MeshFormat::Obj, mesh, dir.file("mesh.obj"));
    const testing::ObjFile obj = testing::LoadObj(dir.file("mesh.obj"));

    const std::vector<float> positions = Flatten(mesh.vertices), normals = Flatten(mesh.normals);
    // All vertices, including those only off cells use, must appear in the file.
    ASSERT_EQ(obj.attrib.vertices.size(), positions.size());
    ASSERT_EQ(obj.attrib.normals.size(), normals.size());
    // texcoords hold two floats per vertex, one texture coordinate per sample.
    ASSERT_EQ(obj.attrib.texcoords.size(), 2 * mesh.uvs.size());
    for (size_t k = 0; k < positions.size(); ++k) {
        EXPECT_FLOAT_EQ(obj.attrib.vertices[k], positions[k]) << k;
        EXPECT_FLOAT_EQ(obj.attrib.normals[k], normals[k]) << k;
    }
    for (size_t i = 0; i < mesh.uvs.size(); ++i) {
        EXPECT_FLOAT_EQ(obj.attrib.texcoords[2 * i], mesh.uvs[i].x);
        EXPECT_FLOAT_EQ(obj.attrib.texcoords[2 * i + 1], 1.0f - mesh.uvs[i].y);
    }
    ASSERT_EQ(obj.shapes.size(), 1u);
    std::vector<int32_t> corners;
    for (const tinyobj::index_t& index : obj.shapes[0].mesh.indices) {
        // Each face corner must use the same number for position, texture coordinate and normal.
        EXPECT_EQ(index.texcoord_index, index.vertex_index);
        EXPECT_EQ(index.normal_index, index.vertex_index);
        // tinyobjloader stores indices from zero, so the file's one-based faces compare directly
        // with onCellEntries.
        corners.push_back(index.vertex_index);
    }
    EXPECT_EQ(testing::SortedTriangles(corners), testing::SortedTriangles(mesh.onCellEntries));
}

TEST(MeshWriter, CellsComeInVertexCacheOrder) {
    // With holes and a last strip narrower than the rest.
    const SyntheticMesh mesh({53, 40}, 11);
    testing::ScratchDir dir;
    OutputFile out(dir.file("m.glb"));
    WriteGlb(mesh.view(), out);
    out.commit();
    const tinygltf::Model model = testing::LoadGlb(dir.file("m.glb"));
    const std::vector<uint32_t> indices =
        testing::AccessorValues<uint32_t>(model, model.meshes.at(0).primitives.at(0).indices);
    // meshopt_analyzeVertexCache with a 16-entry cache and warp and primitive group sizes of 0
    // reports acmr, the average vertex cache misses per triangle.
    const auto acmr = [&](const std::vector<uint32_t>& order) {
        return meshopt_analyzeVertexCache(order.data(), order.size(), mesh.vertices.size(), 16, 0,
                                          0)
            .acmr;
    };
    // The reference is the on cells in plain row order, the order the grid builds them.
    const std::vector<uint32_t> cellOrder(mesh.onCellEntries.begin(), mesh.onCellEntries.end());
    std::vector<uint32_t> optimized(cellOrder.size());
    // meshoptimizer reorders that list to serve as the quality target.
    meshopt_optimizeVertexCache(optimized.data(), cellOrder.data(), cellOrder.size(),
                                mesh.vertices.size());
    // This check shows the plain order is poor, so the next one is not met trivially.
    EXPECT_GT(acmr(cellOrder), 0.95f) << "plain cell order transforms each vertex twice";
    // The writer's order may have up to 10% more cache misses per triangle than meshoptimizer's.
    EXPECT_LT(acmr(indices), 1.1f * acmr(optimized)) << "about as good as meshoptimizer's order";
}

TEST(MeshFormat, ComesFromTheExtension) {
    // The extension is matched without regard to case, as ".GLB" and ".Gltf" show.
    EXPECT_EQ(MeshFormatForPath("out/Terrain.GLB"), MeshFormat::Glb);
    EXPECT_EQ(MeshFormatForPath("a.ply"), MeshFormat::Ply);
    // Only the last path component counts, so a directory named like a mesh file does not decide
    // the format.
    EXPECT_EQ(MeshFormatForPath("dir.glb/a.obj"), MeshFormat::Obj);
    // A name that is only ".glb" gives nullopt, as does an unknown extension like ".stp".
    EXPECT_EQ(MeshFormatForPath("dir/.glb"), std::nullopt);
    EXPECT_EQ(MeshFormatForPath("a.Gltf"), MeshFormat::Gltf);
    EXPECT_EQ(MeshFormatForPath("a.Stl"), MeshFormat::Stl);
    EXPECT_EQ(MeshFormatForPath("a.stp"), std::nullopt);
}

TEST(MeshCheck, AcceptsTheJobsUsualValues) {
    // A 70 × 65 grid with holes every third cell must pass without throwing.
    EXPECT_NO_THROW(CheckMeshValues(SyntheticMesh({70, 65}, 3).view(), "in.png"));
}

TEST(MeshCheck, NamesTheFirstSampleWithAValueNoMeshFileCanHold) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    enum class Array { Position, Normal, Uv };
    struct Case {
        std::string name;
        std::vector<std::pair<Array, size_t>> spoiled;  // (array, sample) given `bad`
        float bad;
        std::string message;
    };
    // 70 x 65 = 4550 samples: more than one block of the check.
    const std::vector<Case> cases = {
        {"infinite height", {{Array::Position, 4549}}, inf, "sample (69, 64) is at (103.5, inf, "},
        {"NaN normal",
         {{Array::Normal, 71}},
         nan,
         "sample (1, 1) has the normal (nan, nan, nan): the slope"},
        {"zero normal", {{Array::Normal, 4100}}, 0.0f, "sample (40, 58) has the normal (0, 0, 0)"},
        {"NaN texture coordinate",
         {{Array::Uv, 4096}},
         nan,
         "sample (36, 58) has the texture coordinate (nan"},
        {"first of two, across blocks",
         {{Array::Normal, 4200}, {Array::Position, 4095}},
         -inf,
         "sample (35, 58) is at (52.5, -inf, "},
        {"position before normal",
         {{Array::Normal, 5}, {Array::Position, 5}},
         nan,
         "is at (7.5, nan, "},
    };
    // Sample i of the 70-wide grid is (i % 70, i / 70), with x position 1.5 times the column: 4549
    // is (69, 64) at 103.5, 4100 is (40, 58), 4096 is (36, 58), 4095 is (35, 58) at 52.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh grid with no holes, so only the spoiled samples hold bad
        // values.
        SyntheticMesh mesh({70, 65}, 0);
        // With several spoiled samples the message must name the lowest sample, and within one
        // sample the position comes before its normal.
        for (auto [array, sample] : c.spoiled) {
            switch (array) {
                case Array::Position:
                    mesh.vertices[sample].y = c.bad;
                    break;
                case Array::Normal:
                    // Normal cases set all three components, so the zero case yields the normal
                    // (0, 0, 0).
                    mesh.normals[sample] = {c.bad, c.bad, c.bad};
                    break;
                case Array::Uv:
                    mesh.uvs[sample].x = c.bad;
                    break;
            }
        }
        try {
            CheckMeshValues(mesh.view(), "dem.f32");
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& error) {
            const std::string message = error.what();
            // rfind from position 0 can only match at the start, so this checks that the message
            // begins with the input name and ": ".
            EXPECT_EQ(message.rfind("dem.f32: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            // The message must stay on a single line.
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(NormalMap, MapsComponentsFromMinusOneToOneOntoBytes) {
    // The pairs agree with rounding (c + 1) × 127.5 after clamping to [−1, 1]: 0 gives 127.5 →
    // 128, −0.5 gives 63.75 → 64, 0.5 gives 191.25 → 191; −2 and 3 clamp, and NaN gives 0.
    const std::vector<std::pair<float, int>> cases = {{-1.0f, 0},  {1.0f, 255}, {0.0f, 128},
                                                      {-0.5f, 64}, {0.5f, 191}, {-2.0f, 0},
                                                      {3.0f, 255}, {NAN, 0}};
    for (auto [component, byte] : cases) {
        EXPECT_EQ(NormalComponentToByte(component), byte) << component;
    }
}

TEST(NormalMap, WritesOneRgbPixelPerSampleInRowOrderInEachConvention) {
    ScratchDir dir;
    // Normals as the job writes them: x east, y up, z south.
    const std::vector<Float3> normals = {{0, 1, 0},       {-1, 0, 0}, {0, 0, 1},  //
                                         {0.6f, 0.8f, 0}, {0, -1, 0}, {0, 0.28f, -0.96f}};
    // Worked for OpenGl: (0.6, 0.8, 0) gives R 1.6 × 127.5 = 204, G from −z = 0 → 128, B from y
    // 0.8 → 229.5 → 230; (0, 0.28, −0.96) gives G from 0.96 → 250, while DirectX takes G from z =
    // −0.96 → 5.
    const std::vector<std::pair<NormalMapConvention, std::vector<uint8_t>>> cases = {
        // R east, G north, B up.
        {NormalMapConvention::OpenGl,
         {128, 128, 255, 0, 128, 128, 128, 0, 128,  //
          204, 128, 230, 128, 128, 0, 128, 250, 163}},
        // R east, G south, B up.
        {NormalMapConvention::DirectX,
         {128, 128, 255, 0, 128, 128, 128, 255, 128,  //
          204, 128, 230, 128, 128, 0, 128, 5, 163}},
        {NormalMapConvention::WorldYUp,
         {128, 255, 128, 0, 128, 128, 128, 128, 255,  //
          204, 230, 128, 128, 0, 128, 128, 163, 5}},
    };
    for (const auto& [convention, expected] : cases) {
        // The convention's enum value labels any failure.
        SCOPED_TRACE(int(convention));
        {
            OutputFile out(dir.file("normals.png"));
            // The 3 × 2 grid takes the six normals in row order, one RGB pixel each, 18 bytes in
            // all.
            WriteNormalMap({3, 2}, normals, out, {}, convention);
            out.commit();
        }
        int width = 0, depth = 0;
        const std::vector<uint8_t> pixels =
            testing::ReadRgbPng(dir.file("normals.png"), width, depth);
        EXPECT_EQ(width, 3);
        EXPECT_EQ(depth, 2);
        EXPECT_EQ(pixels, expected);
    }
}

TEST(NormalMap, WritesGridsWiderThanAMillionSamples) {
    // libpng's default limit is 1,000,000 pixels a row; PNG allows 2^31 - 1.
    ScratchDir dir;
    // 1,000,001 × 2 is 2,000,002 samples; index 1,000,000 ends row 0 and 2,000,001 ends row 1.
    const GridSize grid{1'000'001, 2};
    std::vector<Float3> normals(size_t(grid.samples()), Float3{0, 1, 0});
    normals[1'000'000] = {1, 0, 0};   // last of row 0
    normals[1'000'001] = {0, 0, -1};  // first of row 1
    {
        OutputFile out(dir.file("wide.png"));
        WriteNormalMap(grid, normals, out, {}, NormalMapConvention::WorldYUp);
        out.commit();
    }
    int width = 0, depth = 0;
    const std::vector<uint8_t> pixels = testing::ReadRgbPng(dir.file("wide.png"), width, depth);
    ASSERT_EQ(width, grid.width);
    ASSERT_EQ(depth, 2);
    const auto pixel = [&](size_t i) {
        return std::vector<uint8_t>(&pixels[3 * i], &pixels[3 * i] + 3);
    };
    // In WorldYUp the bytes follow x, y, z: (0, 1, 0) gives 128, 255, 128, (1, 0, 0) gives red 255
    // and (0, 0, −1) gives blue 0.
    EXPECT_EQ(pixel(0), (std::vector<uint8_t>{128, 255, 128}));
    EXPECT_EQ(pixel(1'000'000), (std::vector<uint8_t>{255, 128, 128}));
    EXPECT_EQ(pixel(1'000'001), (std::vector<uint8_t>{128, 128, 0}));
    // The untouched last pixel shows row 1 is written out to its full width.
    EXPECT_EQ(pixel(2'000'001), (std::vector<uint8_t>{128, 255, 128}));
}

}  // namespace
}  // namespace gridmesh::tool
