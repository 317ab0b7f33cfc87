// End-to-end runs of the gridmesh executable: every input format, every
// output format read back and checked against the library's own output
// (run here through the host), and each bad input's message and exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "default_terrain.h"
#include "host/gridmesh_host.h"
#include "mesh_file_readback.h"
#include "normal_map.h"

extern char** environ;

namespace gridmesh::tool {
namespace {

using host::Float3;
using testing::PgmBytes;
using testing::RawBytes;
using testing::ScratchDir;
using testing::WriteBytes;

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

// Runs the command with stdin from /dev/null and stdout, stderr captured
// (not terminals, so no progress line).
ToolRun RunTool(const std::vector<std::string>& args) {
    ScratchDir capture;
    const std::string outPath = capture.file("stdout"), errPath = capture.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = {const_cast<char*>(GRIDMESH_CLI_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun run;
    if (posix_spawn(&pid, GRIDMESH_CLI_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = testing::ReadBytes(outPath);
    run.err = testing::ReadBytes(errPath);
    return run;
}

const host::JobLibrary& Library() {
    static const host::JobLibrary library(host::DefaultLibraryPath());
    return library;
}

// The library's output for these heights, flags and scale.
host::GridMesh LibraryMesh(GridSize grid, const std::vector<float>& heights, Float3 scale,
                           const std::vector<uint8_t>& flags = {}) {
    host::GridMesh mesh(grid.width, grid.depth, scale);
    std::copy(heights.begin(), heights.end(), mesh.heights().begin());
    if (!flags.empty()) std::copy(flags.begin(), flags.end(), mesh.cellFlags().begin());
    host::Run(Library(), mesh);
    return mesh;
}

std::vector<float> Flatten(std::span<const Float3> values) {
    std::vector<float> flat;
    for (const Float3& v : values) flat.insert(flat.end(), {v.x, v.y, v.z});
    return flat;
}

std::vector<int32_t> OnCellEntries(std::span<const int32_t> triangles) {
    std::vector<int32_t> entries;
    for (size_t c = 0; c + 6 <= triangles.size(); c += 6) {
        if (std::any_of(&triangles[c], &triangles[c] + 6, [](int32_t e) { return e != 0; })) {
            entries.insert(entries.end(), &triangles[c], &triangles[c] + 6);
        }
    }
    return entries;
}

void ExpectGlbMatches(const std::string& path, const host::GridMesh& expected) {
    const tinygltf::Model model = testing::LoadGlb(path);
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const int position = primitive.attributes.at("POSITION");
    const std::vector<float> positions = Flatten(expected.vertices());
    EXPECT_EQ(testing::AccessorValues<float>(model, position), positions);
    EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL")), Flatten(expected.normals()));
    std::vector<float> uvs;
    for (const host::Float2& uv : expected.uvs()) uvs.insert(uvs.end(), {uv.x, uv.y});
    EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("TEXCOORD_0")), uvs);
    const std::vector<uint32_t> indices = testing::AccessorValues<uint32_t>(model, primitive.indices);
    EXPECT_EQ(testing::SortedTriangles(indices), testing::SortedTriangles(OnCellEntries(expected.triangles())));
    const tinygltf::Accessor& bounds = model.accessors.at(size_t(position));
    for (size_t axis = 0; axis < 3; ++axis) {
        float low = INFINITY, high = -INFINITY;
        for (size_t i = axis; i < positions.size(); i += 3) {
            low = std::min(low, positions[i]);
            high = std::max(high, positions[i]);
        }
        EXPECT_EQ(float(bounds.minValues.at(axis)), low);
        EXPECT_EQ(float(bounds.maxValues.at(axis)), high);
    }
}

// ---- inputs ------------------------------------------------------------------

const GridSize kGrid{5, 4};
const Float3 kScale{2.0f, 3.0f, 0.5f};

std::vector<uint16_t> Samples(uint32_t step, uint32_t modulus) {
    std::vector<uint16_t> samples;
    for (uint32_t i = 0; i < uint32_t(kGrid.samples()); ++i) samples.push_back(uint16_t(i * step % modulus));
    return samples;
}

std::vector<float> Normalised(const std::vector<uint16_t>& samples, float maximum) {
    std::vector<float> heights;
    for (uint16_t v : samples) heights.push_back(float(v) / maximum);
    return heights;
}

struct InputCase {
    std::string name;
    std::function<void(const std::string&)> write;
    std::vector<float> heights;
    bool raw = false;
};

std::vector<InputCase> InputCases() {
    const auto bytes = Samples(37, 256), words = Samples(4099, 65536);
    std::vector<float> floats;
    for (int i = 0; i < kGrid.samples(); ++i) floats.push_back(float(i % 7) * 0.75f - 2.0f);
    return {
        {"h8.png", [=](auto& p) { testing::WriteGreyPng(p, 5, 4, 8, bytes); }, Normalised(bytes, 255)},
        {"h16.png", [=](auto& p) { testing::WriteGreyPng(p, 5, 4, 16, words); }, Normalised(words, 65535)},
        {"h8.pgm", [=](auto& p) { WriteBytes(p, PgmBytes(5, 4, 255, bytes)); }, Normalised(bytes, 255)},
        {"h16.pgm", [=](auto& p) { WriteBytes(p, PgmBytes(5, 4, 65535, words)); }, Normalised(words, 65535)},
        {"text.pgm", [=](auto& p) { WriteBytes(p, PgmBytes(5, 4, 255, bytes, true)); }, Normalised(bytes, 255)},
        {"h.r16", [=](auto& p) { WriteBytes(p, RawBytes(words)); }, Normalised(words, 65535), true},
        {"h.f32", [=](auto& p) { WriteBytes(p, RawBytes(floats)); }, floats, true},
        {"h.r32", [=](auto& p) { WriteBytes(p, RawBytes(floats)); }, floats, true},
    };
}

std::vector<std::string> InputArgs(const ScratchDir& dir, const InputCase& input) {
    std::vector<std::string> args = {dir.file(input.name)};
    if (input.raw) args.insert(args.end(), {"--size", "5x4"});
    return args;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- runs that succeed -------------------------------------------------------

TEST(GridmeshCommand, EveryInputFormatGivesTheLibrarysMeshInTheGlb) {
    ScratchDir dir;
    for (const InputCase& input : InputCases()) {
        SCOPED_TRACE(input.name);
        input.write(dir.file(input.name));
        const ToolRun run =
            RunTool(Concat(InputArgs(dir, input), {"-o", dir.file("out.glb"), "--scale", "2,3,0.5", "--quiet"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "") << "--quiet prints nothing";
        ExpectGlbMatches(dir.file("out.glb"), LibraryMesh(kGrid, input.heights, kScale));
    }
}

TEST(GridmeshCommand, PlyAndObjHoldTheLibrarysMeshWithoutHoleCells) {
    ScratchDir dir;
    const InputCase input = InputCases()[1];
    input.write(dir.file(input.name));
    // Cell mask, one pixel per cell (4 x 3): cells 1, 6 and 11 are holes.
    std::vector<uint16_t> mask(12, 200);
    std::vector<uint8_t> flags(12, 1);
    for (size_t c : {1, 6, 11}) mask[c] = flags[c] = 0;
    WriteBytes(dir.file("mask.pgm"), PgmBytes(4, 3, 255, mask));
    const host::GridMesh expected = LibraryMesh(kGrid, input.heights, kScale, flags);
    const std::vector<int32_t> corners = OnCellEntries(expected.triangles());
    ASSERT_EQ(corners.size(), 9u * 6u);

    for (const char* name : {"out.ply", "out.obj"}) {
        const ToolRun run = RunTool(Concat(InputArgs(dir, input), {"-o", dir.file(name), "--scale", "2,3,0.5",
                                                                   "--holes", dir.file("mask.pgm"), "-q"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    const testing::PlyFile ply = testing::LoadPly(dir.file("out.ply"));
    EXPECT_EQ(testing::SortedTriangles(ply.faceIndices), testing::SortedTriangles(corners));
    const testing::ObjFile obj = testing::LoadObj(dir.file("out.obj"));
    ASSERT_EQ(obj.shapes.size(), 1u);
    std::vector<int32_t> objCorners;
    for (const tinyobj::index_t& index : obj.shapes[0].mesh.indices) objCorners.push_back(index.vertex_index);
    EXPECT_EQ(testing::SortedTriangles(objCorners), testing::SortedTriangles(corners));

    const std::vector<float> positions = Flatten(expected.vertices()), normals = Flatten(expected.normals());
    ASSERT_EQ(ply.vertexValues.size(), 8 * expected.vertices().size());
    ASSERT_EQ(obj.attrib.vertices.size(), positions.size());
    for (size_t i = 0; i < expected.vertices().size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(ply.vertexValues[8 * i + k], positions[3 * i + k]);
            EXPECT_EQ(ply.vertexValues[8 * i + 3 + k], normals[3 * i + k]);
            EXPECT_FLOAT_EQ(obj.attrib.vertices[3 * i + k], positions[3 * i + k]);
            EXPECT_FLOAT_EQ(obj.attrib.normals[3 * i + k], normals[3 * i + k]);
        }
    }
}

TEST(GridmeshCommand, HolesBelowDropsCellsTouchingNodata) {
    ScratchDir dir;
    std::vector<float> heights(size_t(kGrid.samples()), 5.0f);
    heights[7] = -9999.0f;  // sample (2, 1): corner of cells (1, 0), (2, 0), (1, 1), (2, 1)
    WriteBytes(dir.file("dem.f32"), RawBytes(heights));
    const ToolRun run = RunTool({dir.file("dem.f32"), "--size", "5x4", "--holes-below", "-100", "-o",
                                 dir.file("out.glb"), "--scale", "2,3,0.5", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<uint8_t> flags(12, 1);
    for (size_t c : {1, 2, 5, 6}) flags[c] = 0;
    ExpectGlbMatches(dir.file("out.glb"), LibraryMesh(kGrid, heights, kScale, flags));
}

TEST(GridmeshCommand, BuiltInTerrainGivesMeshNormalMapAndSummary) {
    ScratchDir dir;
    const ToolRun run = RunTool({"-o", dir.file("terrain.glb"), "--normal-map", dir.file("terrain-normals.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no progress line when stderr is not a terminal";
    EXPECT_EQ(run.out.rfind("gridmesh: 263169 samples (513x513), 524288 triangles; read ", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);

    const GridSize grid = kDefaultTerrainSize;
    std::vector<float> heights(size_t(grid.samples()));
    FillDefaultTerrain(grid, heights);
    const host::GridMesh expected = LibraryMesh(grid, heights, {1.0f, 64.0f, 1.0f});
    ExpectGlbMatches(dir.file("terrain.glb"), expected);

    int width = 0, depth = 0;
    const std::vector<uint8_t> pixels = testing::ReadRgbPng(dir.file("terrain-normals.png"), width, depth);
    ASSERT_EQ(width, 513);
    ASSERT_EQ(depth, 513);
    for (size_t i : {size_t(0), size_t(1000), size_t(77777), size_t(263168)}) {
        const Float3 n = expected.normals()[i];
        EXPECT_EQ(pixels[3 * i], NormalComponentToByte(n.x)) << i;
        EXPECT_EQ(pixels[3 * i + 1], NormalComponentToByte(n.y)) << i;
        EXPECT_EQ(pixels[3 * i + 2], NormalComponentToByte(n.z)) << i;
    }
}

TEST(GridmeshCommand, SimplifiedMeshKeepsTheLibrarysVerticesInEveryFormat) {
    ScratchDir dir;
    const GridSize grid = kDefaultTerrainSize;
    std::vector<float> heights(size_t(grid.samples()));
    FillDefaultTerrain(grid, heights);
    const host::GridMesh expected = LibraryMesh(grid, heights, {1.0f, 64.0f, 1.0f});
    // Each vertex of a file must be the library's sample at its (x, z), bit for bit.
    const auto expectSample = [&](const float* position, const float* normal) {
        const size_t i = size_t(position[0]) + size_t(position[2]) * size_t(grid.width);
        ASSERT_LT(i, expected.vertices().size());
        EXPECT_EQ(std::memcmp(position, &expected.vertices()[i], 12), 0) << i;
        EXPECT_EQ(std::memcmp(normal, &expected.normals()[i], 12), 0) << i;
    };

    const ToolRun run = RunTool({"-o", dir.file("s.glb"), "--max-error", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const size_t at = run.out.find("measured max vertical error ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const double measured = std::stod(run.out.substr(at + std::strlen("measured max vertical error ")));
    EXPECT_LE(measured, 0.5);
    EXPECT_GT(measured, 0.25) << "a limit this coarse is nearly reached";

    const tinygltf::Model model = testing::LoadGlb(dir.file("s.glb"));
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const std::vector<float> positions = testing::AccessorValues<float>(model, primitive.attributes.at("POSITION"));
    const std::vector<float> normals = testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
    const std::vector<uint32_t> indices = testing::AccessorValues<uint32_t>(model, primitive.indices);
    for (size_t v = 0; v < positions.size() / 3; ++v) expectSample(&positions[3 * v], &normals[3 * v]);
    const size_t triangles = indices.size() / 3;
    EXPECT_GT(triangles, 1000u);
    EXPECT_LT(triangles, 524288u / 20);
    EXPECT_NE(run.out.find(std::to_string(triangles) + " triangles"), std::string::npos) << run.out;

    // PLY and OBJ carry the same mesh.
    for (const char* name : {"s.ply", "s.obj"}) {
        ASSERT_EQ(RunTool({"-o", dir.file(name), "--max-error", "0.5", "-q"}).exitCode, 0) << name;
    }
    const testing::PlyFile ply = testing::LoadPly(dir.file("s.ply"));
    EXPECT_EQ(ply.faceIndices, std::vector<int32_t>(indices.begin(), indices.end()));
    for (size_t v = 0; v < ply.vertexValues.size() / 8; ++v) {
        expectSample(&ply.vertexValues[8 * v], &ply.vertexValues[8 * v + 3]);
    }
    const testing::ObjFile obj = testing::LoadObj(dir.file("s.obj"));
    EXPECT_EQ(obj.shapes.at(0).mesh.indices.size(), indices.size());
    EXPECT_EQ(obj.attrib.vertices.size(), positions.size());
}

TEST(GridmeshCommand, BaseMakesASolidDownToTheDepthBelowTheLowestSample) {
    ScratchDir dir;
    const InputCase input = InputCases()[0];
    input.write(dir.file(input.name));
    const ToolRun run = RunTool({dir.file(input.name), "-o", dir.file("solid.stl"), "--base", "1.5", "--scale",
                                 "2,3,0.5", "--holes-below", "0.2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string bytes = testing::ReadBytes(dir.file("solid.stl"));
    ASSERT_GE(bytes.size(), 84u);
    uint32_t facets = 0;
    std::memcpy(&facets, bytes.data() + 80, 4);
    ASSERT_EQ(bytes.size(), 84 + 50 * size_t(facets));
    EXPECT_NE(run.out.find(std::to_string(facets) + " triangles"), std::string::npos) << run.out;

    // The lowest corner is 1.5 below the lowest sample of an on cell; the
    // highest, the highest such sample.
    std::vector<uint8_t> flags(size_t(kGrid.cells()), 1);
    const auto& h = input.heights;
    for (int32_t z = 0; z + 1 < kGrid.depth; ++z) {
        for (int32_t x = 0; x + 1 < kGrid.width; ++x) {
            const size_t v = size_t(x + z * kGrid.width), w = size_t(kGrid.width);
            if (std::min({h[v], h[v + 1], h[v + w], h[v + w + 1]}) < 0.2f) flags[size_t(x + z * (kGrid.width - 1))] = 0;
        }
    }
    const host::GridMesh expected = LibraryMesh(kGrid, h, kScale, flags);
    float low = INFINITY, high = -INFINITY, fileLow = INFINITY, fileHigh = -INFINITY;
    const std::vector<int32_t> corners = OnCellEntries(expected.triangles());
    for (int32_t c : corners) {
        low = std::min(low, expected.vertices()[size_t(c)].y);
        high = std::max(high, expected.vertices()[size_t(c)].y);
    }
    for (size_t f = 0; f < facets; ++f) {
        for (size_t k = 0; k < 3; ++k) {
            float y;
            std::memcpy(&y, bytes.data() + 84 + 50 * f + 12 * (k + 1) + 4, 4);
            fileLow = std::min(fileLow, y);
            fileHigh = std::max(fileHigh, y);
        }
    }
    EXPECT_EQ(fileLow, low - 1.5f);
    EXPECT_EQ(fileHigh, high);
    // Surface and bottom: two triangles per on cell each; walls: two per outline edge.
    EXPECT_GT(facets, 4 * corners.size() / 6);
}

TEST(GridmeshCommand, ShowsProgressOnATerminal) {
    ScratchDir dir;
    const std::string output = dir.file("t.ply");
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(GRIDMESH_CLI_PATH, GRIDMESH_CLI_PATH, "-o", output.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    for (const char* stage : {"reading built-in terrain", "meshing 513x513", "writing " }) {
        EXPECT_NE(screen.find(stage), std::string::npos) << stage << " in:\n" << screen;
    }
    EXPECT_NE(screen.find("gridmesh: 263169 samples"), std::string::npos) << screen;
}

// ---- runs that fail ----------------------------------------------------------

struct BadRunCase {
    std::string name;
    std::function<void(const ScratchDir&)> setUp;
    std::function<std::vector<std::string>(const ScratchDir&)> args;
    int exitCode;
    std::string message;
};

std::vector<BadRunCase> BadRunCases() {
    const auto bytes = Samples(37, 256);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto noFiles = [](const ScratchDir&) {};
    auto inputTo = [](const char* input) {
        return [=](const ScratchDir& d) {
            return std::vector<std::string>{d.file(input), "-o", d.file("out.glb"), "--normal-map", d.file("n.png")};
        };
    };
    auto rawTo = [](const char* input) {
        return [=](const ScratchDir& d) {
            return std::vector<std::string>{d.file(input), "--size", "5x4", "-o", d.file("out.glb")};
        };
    };
    auto pgm = [](const char* name, std::string content) {
        return [=](const ScratchDir& d) { WriteBytes(d.file(name), content); };
    };
    auto goodPgm = pgm("h.pgm", PgmBytes(5, 4, 255, bytes));
    return {
        {"missing input", noFiles, inputTo("none.png"), 1, "cannot open"},
        {"truncated PNG",
         [=](const ScratchDir& d) {
             testing::WriteGreyPng(d.file("cut.png"), 5, 4, 8, bytes);
             const std::string whole = testing::ReadBytes(d.file("cut.png"));
             WriteBytes(d.file("cut.png"), whole.substr(0, whole.size() - 30));
         },
         inputTo("cut.png"), 1, "corrupt or truncated PNG"},
        {"corrupt PGM", pgm("bad.pgm", "P5 5 four 255\n"), inputTo("bad.pgm"), 1, "corrupt PGM header"},
        {"colour PNG",
         [](const ScratchDir& d) { testing::WritePng(d.file("c.png"), 2, 2, 8, PNG_COLOR_TYPE_RGB, std::vector<uint16_t>(12)); },
         inputTo("c.png"), 1, "colour"},
        {"grey and alpha PNG",
         [](const ScratchDir& d) {
             testing::WritePng(d.file("a.png"), 2, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA, std::vector<uint16_t>(8));
         },
         inputTo("a.png"), 1, "alpha channel"},
        {"one sample wide", pgm("thin.pgm", PgmBytes(1, 5, 255, {1, 2, 3, 4, 5})), inputTo("thin.pgm"), 1,
         "width and depth must both be at least 2"},
        {"too many job indices", pgm("huge.pgm", "P5 50000 50000 255\n"), inputTo("huge.pgm"), 1,
         "job indices"},
        {"too many triangle entries", pgm("wide.pgm", "P5 20000 20000 65535\n"), inputTo("wide.pgm"), 1,
         "triangle entries"},
        {"raw length", pgm("short.r16", std::string(39, '\0')), rawTo("short.r16"), 1,
         "--size 5x4 needs 40 bytes"},
        {"NaN height",
         [=](const ScratchDir& d) {
             std::vector<float> heights(20, 1.0f);
             heights[13] = nan;
             WriteBytes(d.file("nan.f32"), RawBytes(heights));
         },
         rawTo("nan.f32"), 1, "the height at (3, 2) is NaN"},
        {"infinite height",
         [=](const ScratchDir& d) {
             std::vector<float> heights(20, 1.0f);
             heights[19] = -INFINITY;
             WriteBytes(d.file("inf.r32"), RawBytes(heights));
         },
         rawTo("inf.r32"), 1, "is infinite"},
        {"output directory missing", goodPgm,
         [](const ScratchDir& d) { return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("no/out.glb")}; },
         1, "cannot write"},
        {"output is a directory",
         [=](const ScratchDir& d) {
             goodPgm(d);
             std::filesystem::create_directory(d.file("dir.glb"));
         },
         [](const ScratchDir& d) { return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("dir.glb")}; }, 1,
         "is a directory"},
        {"normal map directory missing", goodPgm,
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"), "--normal-map",
                                             d.file("no/n.png")};
         },
         1, "cannot write"},
        {"mask of the wrong size",
         [=](const ScratchDir& d) {
             goodPgm(d);
             WriteBytes(d.file("m.pgm"), PgmBytes(3, 3, 255, std::vector<uint16_t>(9, 1)));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"), "--holes", d.file("m.pgm")};
         },
         1, "the hole mask is 3x3"},
        {"every cell a hole, found while writing",
         [=](const ScratchDir& d) {
             goodPgm(d);
             WriteBytes(d.file("m.pgm"), PgmBytes(4, 3, 255, std::vector<uint16_t>(12, 0)));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"), "--normal-map",
                                             d.file("n.png"), "--holes", d.file("m.pgm")};
         },
         1, "every cell is a hole"},
        // Finite heights whose mesh values overflow single precision.
        {"position overflow",
         [](const ScratchDir& d) { WriteBytes(d.file("high.f32"), RawBytes(std::vector<float>(20, 1e38f))); },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("high.f32"), "--size", "5x4", "--scale", "1,10,1", "-o",
                                             d.file("out.obj"), "--normal-map", d.file("n.png")};
         },
         1, "sample (0, 0) is at (0, inf, 0): heights or grid coordinates times --scale overflow"},
        {"normal overflow",
         [](const ScratchDir& d) {
             std::vector<float> heights;
             for (int i = 0; i < 20; ++i) heights.push_back(float(i % 5 - 2) * 1e38f);  // steps of 1e38 along x
             WriteBytes(d.file("steep.f32"), RawBytes(heights));
         },
         rawTo("steep.f32"), 1, "sample (0, 0) has the normal (nan, nan, nan): the slope there overflows"},
        {"scale too small for the normals", noFiles,
         [](const ScratchDir& d) {
             return std::vector<std::string>{"--scale", "1e-30,1,1", "-o", d.file("out.ply")};
         },
         1, "built-in terrain: the mesh cannot be written: sample (0, 0) has the normal (0, 0, 0)"},
        // Tiny files declaring huge grids: refused from the header, at once.
        {"PNG declaring 2147483647x2",
         [=](const ScratchDir& d) {
             testing::WriteGreyPng(d.file("h.png"), 5, 4, 8, bytes);
             WriteBytes(d.file("h.png"), testing::WithDeclaredPngSize(testing::ReadBytes(d.file("h.png")),
                                                                     0x7fffffff, 2));
         },
         inputTo("h.png"), 1, "job indices"},
        {"binary PGM header without samples", pgm("cut.pgm", "P5 18000 18000 65535\n"), inputTo("cut.pgm"), 1,
         "truncated: the data ends in row 0 of 18000"},
        {"text PGM declaring too many samples", pgm("big.pgm", "P2 50000 50000 255\n0 1 2 3\n"),
         inputTo("big.pgm"), 1, "job indices"},
        {"mask PNG declaring 2147483647x2",
         [=](const ScratchDir& d) {
             goodPgm(d);
             testing::WriteGreyPng(d.file("m.png"), 4, 3, 8, std::vector<uint16_t>(12, 1));
             WriteBytes(d.file("m.png"), testing::WithDeclaredPngSize(testing::ReadBytes(d.file("m.png")),
                                                                     0x7fffffff, 2));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"), "--holes", d.file("m.png")};
         },
         1, "the hole mask is 2147483647x2"},
        {"raw without --size", pgm("h.r16", std::string(40, '\0')),
         [](const ScratchDir& d) { return std::vector<std::string>{d.file("h.r16"), "-o", d.file("out.glb")}; }, 2,
         "--size"},
        {"unknown output format", goodPgm,
         [](const ScratchDir& d) { return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.stp")}; }, 2,
         "must end in .glb, .ply, .obj or .stl"},
    };
}

TEST(GridmeshCommand, BadInputGivesOneLineErrorAndLeavesNoFile) {
    for (const BadRunCase& c : BadRunCases()) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        c.setUp(dir);
        const std::set<std::string> before = dir.entries();
        const ToolRun run = RunTool(c.args(dir));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.err.rfind("gridmesh: error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        const auto lines = std::count(run.err.begin(), run.err.end(), '\n');
        EXPECT_EQ(lines, c.exitCode == 2 ? 2 : 1) << "usage errors add a pointer to --help:\n" << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.entries(), before) << "no output or temporary file is left";
    }
}

TEST(GridmeshCommand, AFailedRunLeavesAnEarlierOutputUntouched) {
    struct Case {
        std::string name;
        std::vector<float> heights;
        std::vector<std::string> extraArgs;
    };
    std::vector<float> withNan(20, 1.0f);
    withNan[4] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"found while reading, after the outputs are opened", withNan, {}},
        {"found after the run, before anything is written", std::vector<float>(20, 1e38f), {"--scale", "1,10,1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteBytes(dir.file("h.f32"), RawBytes(c.heights));
        WriteBytes(dir.file("out.glb"), "previous mesh");
        WriteBytes(dir.file("n.png"), "previous map");
        const ToolRun run = RunTool(Concat({dir.file("h.f32"), "--size", "5x4", "-o", dir.file("out.glb"),
                                            "--normal-map", dir.file("n.png")},
                                           c.extraArgs));
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(testing::ReadBytes(dir.file("out.glb")), "previous mesh");
        EXPECT_EQ(testing::ReadBytes(dir.file("n.png")), "previous map");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"h.f32", "out.glb", "n.png"}));
    }
}

// A hangup while the command works: with SIGHUP left at its default the
// command dies of it and removes its temporary file; inherited as ignored
// (nohup, trap '' HUP) it must stay ignored and the run completes. The input
// is a FIFO, so the command waits for its pixel data with the temporary
// output already created and its handlers installed.
TEST(GridmeshCommand, HangupEndsTheRunCleanlyUnlessInheritedAsIgnored) {
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        ScratchDir dir;
        testing::WriteGreyPng(dir.file("h.png"), 5, 4, 8, Samples(37, 256));
        const std::string png = testing::ReadBytes(dir.file("h.png"));
        const size_t header = png.find("IDAT") + 4;  // up to the first pixel data
        const std::string fifo = dir.file("in.png"), output = dir.file("out.glb");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGHUP, ignored ? SIG_IGN : SIG_DFL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(GRIDMESH_CLI_PATH, GRIDMESH_CLI_PATH, fifo.c_str(), "-o", output.c_str(), "-q",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);  // a dead reader must not end the test
        // Non-blocking until the command opens its end, so a command that
        // never does fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) usleep(2000);
        }
        if (fd >= 0) fcntl(fd, F_SETFL, 0);
        EXPECT_EQ(write(fd, png.data(), header), ssize_t(header));
        // The temporary output appears once the header is read.
        bool started = false;
        while (fd >= 0 && !started && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : dir.entries()) started = started || name.rfind(".out.glb.tmp-", 0) == 0;
            if (!started) usleep(2000);
        }
        EXPECT_TRUE(started) << "no temporary output appeared";
        kill(pid, started ? SIGHUP : SIGKILL);
        if (ignored && started) {
            EXPECT_EQ(write(fd, png.data() + header, png.size() - header), ssize_t(png.size() - header));
        }
        if (fd >= 0) close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        std::signal(SIGPIPE, previousPipe);

        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_EQ(dir.entries(), (std::set<std::string>{"h.png", "in.png", "out.glb"}));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
            EXPECT_EQ(dir.entries(), (std::set<std::string>{"h.png", "in.png"})) << "the temporary file is removed";
        }
    }
}

// ---- an independent validator --------------------------------------------------

std::string EnvironmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The first node_modules directory that holds gltf-validator; empty if none.
std::string ValidatorModules() {
    for (const std::string& dir : {EnvironmentOr("GRIDMESH_NODE_MODULES", ""), std::string(GRIDMESH_NODE_MODULES),
                                   std::string(GRIDMESH_DEFAULT_NODE_MODULES)}) {
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "gltf-validator")) return dir;
    }
    return "";
}

TEST(GridmeshCommand, GlbPassesTheGltfValidator) {
    const std::string node = EnvironmentOr("GRIDMESH_NODE", GRIDMESH_NODE_EXECUTABLE);
    const std::string modules = ValidatorModules();
    if (node.empty() || access(node.c_str(), X_OK) != 0) GTEST_SKIP() << "node not found: no glTF validation";
    if (modules.empty()) {
        GTEST_SKIP() << "gltf-validator not installed (npm install --prefix build/npm gltf-validator, or set "
                        "GRIDMESH_NODE_MODULES to a node_modules directory holding it)";
    }
    ScratchDir dir;
    const InputCase small = InputCases()[0];
    small.write(dir.file(small.name));
    // 16-bit indices with holes, and the built-in terrain's 32-bit ones.
    const std::vector<std::vector<std::string>> runs = {
        {dir.file(small.name), "--holes-below", "0.3", "-o", dir.file("small.glb"), "-q"},
        {"-o", dir.file("terrain.glb"), "-q"},
        {"-o", dir.file("simplified.glb"), "--max-error", "0.5", "-q"},
        {dir.file(small.name), "--holes-below", "0.3", "-o", dir.file("solid.glb"), "--base", "2", "-q"},
        {"-o", dir.file("compressed.glb"), "--max-error", "0.5", "--compress", "-q"},
    };
    for (const auto& args : runs) {
        ASSERT_EQ(RunTool(args).exitCode, 0);
    }
    for (const char* glb : {"small.glb", "terrain.glb", "simplified.glb", "solid.glb", "compressed.glb"}) {
        SCOPED_TRACE(glb);
        const std::string command = "'" + node + "' '" GRIDMESH_VALIDATOR_SCRIPT "' '" + dir.file(glb) + "' '" +
                                    modules + "' > '" + dir.file("report.txt") + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        const std::string report = testing::ReadBytes(dir.file("report.txt"));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << report;
        EXPECT_EQ(WEXITSTATUS(status), 0) << report;
        EXPECT_NE(report.find("errors 0, warnings 0"), std::string::npos) << report;
    }
}

}  // namespace
}  // namespace gridmesh::tool
