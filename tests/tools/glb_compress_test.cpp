// The compressed GLB read back by hand and decoded with meshoptimizer's own
// decoders: the quantised values come back, samples on the lattice and
// heights within half a step of the mesh.
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "tests/tools/mesh_file_readback.h"
#include "tests/tools/mesh_fixture.h"
#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/outputs/glb_compress.h"
#include "tools/stages/simplify.h"

namespace gridmesh::tool {
namespace {

using nlohmann::json;
using testing::DecodeView;
using testing::GlbChunks;

// The steps the command gives a fixture (scale 1) mesh's heights.
PositionSteps StepsFor(const testing::GridFixture& grid, std::optional<double> maxError) {
    const auto [low, high] =
        std::minmax_element(grid.vertices.begin(), grid.vertices.end(),
                            [](const Float3& a, const Float3& b) { return a.y < b.y; });
    return PositionStepsFor(grid.grid, {1, 1, 1}, low->y, high->y, maxError);
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

TEST(CompressedGlb, DecodesToTheQuantisedMesh) {
    // Heights spanning more than the grid's width need a coarser height step
    // than the x and z one, a --max-error below eight x/z steps a finer one:
    // either way the node's scale is uneven, normals are stored for it, in
    // 16 bits.
    struct Case {
        const char* name;
        bool simplified;
        float relief;
        std::optional<double> maxError;
        bool uniform;
    } cases[] = {{"whole grid", false, 20, std::nullopt, true},
                 {"simplified", true, 20, 0.5, true},
                 {"tall", false, 200, std::nullopt, false},
                 {"simplified finely", true, 20, 0.002, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::GridFixture grid(
            {40, 30}, [&](int x, int z) { return c.relief * testing::Hash(x / 4, z / 4); },
            [](int x, int z) { return x != 7 || z < 10; });
        const PositionSteps steps = StepsFor(grid, c.maxError);
        EXPECT_EQ(steps.uniform(), c.uniform);
        IndexedMesh mesh =
            c.simplified ? SimplifyMesh(grid.view(), {.maxError = c.maxError, .maxTriangles = {}})
                         : IndexedCopy(grid.view());
        OrderForDrawing(mesh);
        testing::ScratchDir dir;
        OutputFile out(dir.file("c.glb"));
        const CompressedGlbSizes sizes = WriteCompressedGlb(mesh, steps, out);
        out.commit();
        const std::string bytes = testing::ReadBytes(dir.file("c.glb"));
        EXPECT_EQ(sizes.fileBytes, bytes.size());
        EXPECT_LT(sizes.fileBytes, sizes.plainBufferBytes / 2);
        const GlbChunks glb = testing::ReadGlbChunks(bytes);
        for (const char* name : {"KHR_mesh_quantization", "EXT_meshopt_compression"}) {
            EXPECT_NE(std::find(glb.document["extensionsRequired"].begin(),
                                glb.document["extensionsRequired"].end(), name),
                      glb.document["extensionsRequired"].end());
        }
        const json& node = glb.document["nodes"][0];
        double step[3];
        for (size_t k = 0; k < 3; ++k) {
            step[k] = node["scale"][k];
            EXPECT_EQ(step[k], double(steps.step[k]));
        }
        EXPECT_EQ(step[0], step[2]) << "square cells";
        EXPECT_EQ(step[0] == step[1], c.uniform);

        const std::vector<uint8_t> positions = DecodeView(glb, 0), normals = DecodeView(glb, 1),
                                   uvs = DecodeView(glb, 2);
        const std::vector<uint8_t> indices = DecodeView(glb, 3);
        ASSERT_EQ(positions.size(), mesh.vertices.size() * 8);
        const size_t normalBytes = c.uniform ? 1 : 2;
        ASSERT_EQ(normals.size(), mesh.vertices.size() * 4 * normalBytes);
        EXPECT_EQ(glb.document["accessors"][1]["componentType"], c.uniform ? 5120 : 5122);
        uint16_t high[3] = {0, 0, 0};
        for (size_t i = 0; i < mesh.vertices.size(); ++i) {
            const float original[3] = {mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z};
            const double normal[3] = {mesh.normals[i].x, mesh.normals[i].y, mesh.normals[i].z};
            double turned[3];  // the stored normal through the scale's inverse transpose
            for (size_t k = 0; k < 3; ++k) {
                const uint16_t q = At<uint16_t>(positions, 8 * i + 2 * k);
                high[k] = std::max(high[k], q);
                // Samples are stored exactly along x and z, heights to half a step.
                const double tolerance = k == 1 ? step[k] * 0.5001 : 1e-5;
                EXPECT_NEAR(double(node["translation"][k]) + q * step[k], original[k], tolerance)
                    << i;
                const double stored = c.uniform ? At<int8_t>(normals, 4 * i + k) / 127.0
                                                : At<int16_t>(normals, 8 * i + 2 * k) / 32767.0;
                turned[k] = stored / step[k];
            }
            // A loader's normal points where the mesh's does.
            const double turnedLength = std::hypot(turned[0], turned[1], turned[2]);
            const double normalLength = std::hypot(normal[0], normal[1], normal[2]);
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_NEAR(turned[k] / turnedLength, normal[k] / normalLength, 0.01) << i;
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
    // copy gives, byte for byte, with holes dropping vertices or not, and
    // on one thread or two.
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
        OutputFile onOneThread(dir.file("one.glb"));
        const PositionSteps steps = StepsFor(grid, std::nullopt);
        const CompressedGlbSizes copySizes = WriteCompressedGlb(copy, steps, fromCopy, {}, {}, 2);
        const CompressedGlbSizes arraySizes =
            WriteCompressedGlb(grid.view(), DrawingOrderOf(grid.view()), steps, fromArrays, {}, 2);
        WriteCompressedGlb(copy, steps, onOneThread, {}, {}, 1);
        fromCopy.commit();
        fromArrays.commit();
        onOneThread.commit();
        EXPECT_EQ(copySizes.triangles, arraySizes.triangles);
        EXPECT_EQ(copySizes.plainBufferBytes, arraySizes.plainBufferBytes);
        const std::string bytes = testing::ReadBytes(dir.file("copy.glb"));
        EXPECT_GT(bytes.size(), 100u);
        EXPECT_TRUE(bytes == testing::ReadBytes(dir.file("arrays.glb")));
        EXPECT_TRUE(bytes == testing::ReadBytes(dir.file("one.glb")));
    }
}

// A triangle's corners turned so that the smallest comes first, the
// winding kept: the same triangle however its corners were rotated.
std::array<uint32_t, 3> Canonical(const uint32_t* t) {
    const size_t first = size_t(std::min_element(t, t + 3) - t);
    return {t[first], t[(first + 1) % 3], t[(first + 2) % 3]};
}

// The triangles as a sorted list, each in terms of the vertices' original
// numbers (`sources[i]` for vertex i).
std::vector<std::array<uint32_t, 3>> TriangleSet(const std::vector<uint32_t>& indices,
                                                 const std::vector<uint32_t>& sources) {
    std::vector<std::array<uint32_t, 3>> set;
    for (size_t t = 0; t + 3 <= indices.size(); t += 3) {
        const uint32_t corners[3] = {sources[indices[t]], sources[indices[t + 1]],
                                     sources[indices[t + 2]]};
        set.push_back(Canonical(corners));
    }
    std::sort(set.begin(), set.end());
    return set;
}

TEST(DrawingOrder, GridStripsDrawEveryCellOnceAndCompressBetterThanTheOptimiser) {
    // A grid is drawn in its strips directly, without the vertex-cache
    // optimiser: the same triangles (corners in the same winding), no
    // worse for the cache, and a smaller file, with holes and with a last
    // strip narrower than the others.
    for (const bool holes : {false, true}) {
        SCOPED_TRACE(holes ? "holes" : "every cell on");
        const testing::GridFixture grid(
            {64, 45}, [](int x, int z) { return 6.0f * testing::Hash(x / 3, z / 2); },
            [&](int x, int z) { return !holes || (x * 3 + z * 5) % 11 != 0; });
        const DrawingOrder order = DrawingOrderOf(grid.view());
        IndexedMesh copy = IndexedCopy(grid.view());
        EXPECT_TRUE(copy.cacheOrdered);
        if (!holes) {
            // Each cell is drawn beside the one before, but where a strip
            // starts: rows turn back rather than start again at the side.
            int64_t jumps = 0;
            std::array<int64_t, 2> last{-9, -9};
            for (size_t t = 0; t < copy.indices.size(); t += 6) {
                std::array<int64_t, 2> cell{INT64_MAX, INT64_MAX};
                for (size_t k = 0; k < 6; ++k) {
                    const int64_t v = copy.indices[t + k];
                    cell = {std::min(cell[0], v % 64), std::min(cell[1], v / 64)};
                }
                jumps += std::abs(cell[0] - last[0]) + std::abs(cell[1] - last[1]) != 1;
                last = cell;
            }
            EXPECT_EQ(jumps, (63 + 5) / 6) << "one per strip of six columns of cells";
        }
        std::vector<uint32_t> identity(grid.vertices.size());
        std::iota(identity.begin(), identity.end(), 0u);
        EXPECT_EQ(TriangleSet(order.indices, order.sources),
                  TriangleSet(TriangleIndices(grid.view()), identity));

        IndexedMesh optimised = copy;
        optimised.cacheOrdered = false;
        OrderForDrawing(optimised);
        OrderForDrawing(copy);
        EXPECT_EQ(copy.indices, order.indices) << "the copy drawn as the grid's own arrays are";
        const auto cacheMisses = [](const IndexedMesh& mesh) {
            return meshopt_analyzeVertexCache(mesh.indices.data(), mesh.indices.size(),
                                              mesh.vertices.size(), 16, 0, 0)
                .acmr;
        };
        EXPECT_LE(cacheMisses(copy), cacheMisses(optimised));

        testing::ScratchDir dir;
        OutputFile strips(dir.file("strips.glb")), general(dir.file("general.glb"));
        const PositionSteps steps = StepsFor(grid, std::nullopt);
        const uint64_t stripBytes = WriteCompressedGlb(copy, steps, strips).fileBytes;
        const uint64_t generalBytes = WriteCompressedGlb(optimised, steps, general).fileBytes;
        EXPECT_LT(stripBytes, generalBytes);
    }
}

TEST(PositionSteps, StoredRoundsAsLroundAndClamps) {
    // The writer rounds without a library call per component; it must give
    // what clamp(lround(...)) gives to the last step, halves away from zero
    // included, and clamp what lies outside 16 bits (past lround's range
    // too, where lround's result is unspecified).
    const auto expected = [](const PositionSteps& steps, float value, int axis) {
        const size_t k = size_t(axis);
        const double r = (double(value) - steps.origin[k]) / steps.step[k];
        if (std::isnan(r) || r <= -1e18) {
            return uint16_t{0};
        }
        return r >= 1e18 ? uint16_t{65535} : uint16_t(std::clamp(std::llround(r), 0LL, 65535LL));
    };
    PositionSteps unit;
    unit.step = {1.0f, 0.25f, 3.0f};
    unit.origin = {0.0f, -2.0f, 0.5f};
    const float edges[] = {-1e30f,
                           -1.0f,
                           -0.5f,
                           -0.25f,
                           -0.0f,
                           0.0f,
                           std::nextafter(0.5f, 0.0f),
                           0.5f,
                           1.5f,
                           2.5f,
                           65534.5f,
                           std::nextafter(65534.5f, 0.0f),
                           65535.0f,
                           65535.5f,
                           1e30f,
                           INFINITY,
                           -INFINITY,
                           NAN};
    for (const float value : edges) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_EQ(unit.stored(value, axis), expected(unit, value, axis))
                << value << " on axis " << axis;
        }
    }
    // Steps and values as the writer meets them: thirds, tenths and the
    // like, whose quotients land next to halves.
    uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1 << 24);
    };
    for (int i = 0; i < 200000; ++i) {
        PositionSteps steps;
        steps.step = {0.1f * (1.0f + next()), 1.0f / 3.0f, 0.03125f};
        steps.origin = {-100.0f * next(), 17.3f, -0.4f};
        const float value = 7000.0f * next() - 100.0f;
        for (int axis = 0; axis < 3; ++axis) {
            ASSERT_EQ(steps.stored(value, axis), expected(steps, value, axis))
                << value << " on axis " << axis;
        }
    }
}

}  // namespace
}  // namespace gridmesh::tool
