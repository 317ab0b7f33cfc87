// End-to-end runs of the gridmesh executable: every input format, every
// output format read back and checked against the library's own output
// (run here through the host), and each bad input's message and exit code;
// what each kind of target, each signal and a failing stdout leave behind,
// and input read from pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/gridmesh_host.h"
#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/mesh_file_readback.h"
#include "tests/tools/node_readers.h"
#include "tools/inputs/default_terrain.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/outputs/normal_map.h"

namespace gridmesh::tool {
namespace {

using host::Float3;
using testing::PgmBytes;
using testing::RawBytes;
using testing::ScratchDir;
using testing::WriteBytes;

// The result of one run of the executable: how it ended, and the bytes it wrote to stdout and
// stderr.
struct ToolRun {
    int exitCode = -1;  // 128 + the signal when one ended the command
    // The signal that ended the command, or 0 when it exited on its own.
    int signal = 0;
    std::string out, err;
};

// How the child is set up before it runs the command, as a shell could.
struct ChildSetup {
    int input = -1;         // descriptor to give as stdin; -1: /dev/null
    int output = -1;        // descriptor to give as stdout; -1: a file, read back; kClosed: none
    int ignoredSignal = 0;  // a signal inherited as ignored
    // RLIMIT_FSIZE for the child, to act like ulimit -f. The default imposes no limit.
    rlim_t fileSizeLimit = RLIM_INFINITY;
};
// A value different from -1 and from any real descriptor, which tells StartTool to close
// descriptor 1 before the command starts.
constexpr int kClosed = -2;

// A started command whose stdout (unless redirected) and stderr go to files.
struct ToolProcess {
    // -1 until fork has succeeded. WaitFor skips waitpid for any pid that is not positive.
    pid_t pid = -1;
    // Holds the files that capture stdout and stderr. It sits behind a pointer so its path stays
    // fixed when the ToolProcess is moved.
    std::unique_ptr<ScratchDir> capture = std::make_unique<ScratchDir>();
};

// Forks and execs the command and returns right away, without waiting for it. argv is built before
// the fork, so the child needs no memory allocation before exec.
ToolProcess StartTool(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    ToolProcess process;
    const std::string outPath = process.capture->file("stdout"),
                      errPath = process.capture->file("stderr");
    // execv takes char* rather than const char*; it does not change the strings.
    std::vector<char*> argv = {const_cast<char*>(GRIDMESH_CLI_PATH)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    process.pid = fork();
    // The parent returns here, and so does a failed fork, with pid -1.
    if (process.pid != 0) {
        return process;
    }
    // The child: only async-signal-safe calls until exec.
    const rlimit noCore{0, 0}, fileSize{setup.fileSizeLimit, setup.fileSizeLimit};
    setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT and the faults must not leave core files
    setrlimit(RLIMIT_FSIZE, &fileSize);
    // Unblocks every signal. The signal mask passes through exec, so a blocked signal in the test
    // process would otherwise stay blocked in the command.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Signals set to SIG_IGN stay ignored across exec, so each signal the tests rely on is reset
    // to its default action first.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGXFSZ}) {
        std::signal(signal, SIG_DFL);
    }
    // The one signal a case wants to look like it was ignored by the shell.
    if (setup.ignoredSignal != 0) {
        std::signal(setup.ignoredSignal, SIG_IGN);
    }
    const int null = open("/dev/null", O_RDWR);
    // stdin is the caller's descriptor, or /dev/null by default, so the command never reads the
    // test's own input.
    dup2(setup.input >= 0 ? setup.input : null, 0);
    // stderr always goes to the capture file, created fresh and truncated.
    dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (setup.output == kClosed) {
        close(1);
    } else {
        // stdout goes to the caller's descriptor when one is given, such as a pipe or /dev/full;
        // otherwise it goes to the capture file.
        dup2(setup.output >= 0 ? setup.output
                               : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
             1);
    }
    // Exits with 127 if exec fails, the same status a shell uses for a command it cannot run.
    // _exit skips the parent's atexit handlers and stdio buffers, which the child copied.
    execv(GRIDMESH_CLI_PATH, argv.data());
    _exit(127);
}

// Waits for the child to end, then reads both capture files, so the output is complete. An end by
// a signal is reported as 128 plus the signal, the way shells report it.
ToolRun WaitFor(ToolProcess& process) {
    ToolRun run;
    int status = 0;
    if (process.pid > 0 && waitpid(process.pid, &status, 0) == process.pid) {
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + run.signal;
    }
    run.out = testing::ReadBytes(process.capture->file("stdout"));
    run.err = testing::ReadBytes(process.capture->file("stderr"));
    return run;
}

// Runs the command with stdin from /dev/null and stdout, stderr captured
// (not terminals, so no progress line).
ToolRun RunTool(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    ToolProcess process = StartTool(args, setup);
    return WaitFor(process);
}

// The job library is loaded once per test process and shared by every test that builds a reference
// mesh.
const host::JobLibrary& Library() {
    static const host::JobLibrary library(host::DefaultLibraryPath());
    return library;
}

// The library's output for these heights, flags and scale.
host::GridMesh LibraryMesh(GridSize grid, const std::vector<float>& heights, Float3 scale,
                           const std::vector<uint8_t>& flags = {}) {
    host::GridMesh mesh(grid.width, grid.depth, scale);
    std::copy(heights.begin(), heights.end(), mesh.heights().begin());
    if (!flags.empty()) {
        std::copy(flags.begin(), flags.end(), mesh.quadFlags().begin());
    }
    host::Run(Library(), mesh);
    return mesh;
}

// triangles holds six entries per cell. A cell whose six entries are all zero is left out, and any
// other cell is copied whole. A group of fewer than six at the end is ignored.
std::vector<int32_t> OnCellEntries(std::span<const int32_t> triangles) {
    std::vector<int32_t> entries;
    for (size_t c = 0; c + 6 <= triangles.size(); c += 6) {
        if (std::any_of(&triangles[c], &triangles[c] + 6, [](int32_t e) { return e != 0; })) {
            entries.insert(entries.end(), &triangles[c], &triangles[c] + 6);
        }
    }
    return entries;
}

// The library's mesh as a file holds it: only the vertices some on cell
// uses, in sample order, and the on cells' indices renumbered to match.
struct FileMesh {
    // Flat arrays: three floats per position and per normal, two per uv.
    std::vector<float> positions, normals, uvs;
    std::vector<int32_t> indices;
};

// The used samples are kept in a sorted set, so vertices come out in sample order, and each one
// gets the next number. For example, used samples {0, 1, 5, 6} become 0 to 3, so an entry of 5 is
// renumbered to 2.
FileMesh UsedPartOf(const host::GridMesh& mesh) {
    const std::vector<int32_t> entries = OnCellEntries(mesh.triangles());
    const std::set<int32_t> used(entries.begin(), entries.end());
    std::map<int32_t, int32_t> renumbered;
    FileMesh file;
    for (int32_t sample : used) {
        // Since C++17 the right-hand side of an assignment is evaluated first, so size() is read
        // before operator[] adds the key. The first sample therefore gets 0.
        renumbered[sample] = int32_t(renumbered.size());
        const Float3 p = mesh.vertices()[size_t(sample)], n = mesh.normals()[size_t(sample)];
        const host::Float2 uv = mesh.uvs()[size_t(sample)];
        file.positions.insert(file.positions.end(), {p.x, p.y, p.z});
        file.normals.insert(file.normals.end(), {n.x, n.y, n.z});
        file.uvs.insert(file.uvs.end(), {uv.x, uv.y});
    }
    for (int32_t entry : entries) {
        // Every entry is in used, so at() always finds it.
        file.indices.push_back(renumbered.at(entry));
    }
    return file;
}

// Vertex attributes must match the reference exactly and in the same order. Triangles are compared
// through SortedTriangles, so their order in the file does not matter. The accessor's min and max
// must equal the real bounds of the positions on each axis.
void ExpectGlbMatches(const std::string& path, const host::GridMesh& expected) {
    const tinygltf::Model model = testing::LoadGlb(path);
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const int position = primitive.attributes.at("POSITION");
    const FileMesh file = UsedPartOf(expected);
    const std::vector<float>& positions = file.positions;
    EXPECT_EQ(testing::AccessorValues<float>(model, position), positions);
    EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL")),
              file.normals);
    EXPECT_EQ(testing::AccessorValues<float>(model, primitive.attributes.at("TEXCOORD_0")),
              file.uvs);
    const std::vector<uint32_t> indices =
        testing::AccessorValues<uint32_t>(model, primitive.indices);
    EXPECT_EQ(testing::SortedTriangles(indices), testing::SortedTriangles(file.indices));
    const tinygltf::Accessor& bounds = model.accessors.at(size_t(position));
    // Axis 0, 1 or 2, read at a stride of three through the flat positions.
    for (size_t axis = 0; axis < 3; ++axis) {
        float low = INFINITY, high = -INFINITY;
        for (size_t i = axis; i < positions.size(); i += 3) {
            low = std::min(low, positions[i]);
            high = std::max(high, positions[i]);
        }
        // tinygltf stores min and max as doubles, so they are cast back to float before the exact
        // comparison.
        EXPECT_EQ(float(bounds.minValues.at(axis)), low);
        EXPECT_EQ(float(bounds.maxValues.at(axis)), high);
    }
}

// ---- inputs ------------------------------------------------------------------

const GridSize kGrid{5, 4};
// The same scale that the runs pass as "--scale 2,3,0.5".
const Float3 kScale{2.0f, 3.0f, 0.5f};

// One value per sample of kGrid: i * step % modulus. For example, step 37 and modulus 256 give
// sample 7 the value 259 % 256 = 3. At most 19 * 4099 is computed, which fits in 32 bits.
std::vector<uint16_t> Samples(uint32_t step, uint32_t modulus) {
    std::vector<uint16_t> samples;
    for (uint32_t i = 0; i < uint32_t(kGrid.samples()); ++i) {
        samples.push_back(uint16_t(i * step % modulus));
    }
    return samples;
}

// Integer codes divided by the format's largest code, so 255 in an 8-bit file becomes 1.0. This is
// the height the command is expected to read.
std::vector<float> Normalised(const std::vector<uint16_t>& samples, float maximum) {
    std::vector<float> heights;
    for (uint16_t v : samples) {
        heights.push_back(float(v) / maximum);
    }
    return heights;
}

// One input file: its name, whose extension chooses the reader; how to write it; the heights it
// should give; and whether it needs --size.
struct InputCase {
    std::string name;
    std::function<void(const std::string&)> write;
    std::vector<float> heights;
    bool raw = false;
};

// The lambdas capture the sample vectors by value, so they still work after this function returns.
// The float heights repeat i % 7 * 0.75 - 2, covering -2 to 2.5. The f32 and r32 cases write the
// same bytes.
std::vector<InputCase> InputCases() {
    const auto bytes = Samples(37, 256), words = Samples(4099, 65536);
    std::vector<float> floats;
    for (int i = 0; i < kGrid.samples(); ++i) {
        floats.push_back(float(i % 7) * 0.75f - 2.0f);
    }
    return {
        {"h8.png", [=](auto& p) { testing::WriteGreyPng(p, 5, 4, 8, bytes); },
         Normalised(bytes, 255)},
        {"h16.png", [=](auto& p) { testing::WriteGreyPng(p, 5, 4, 16, words); },
         Normalised(words, 65535)},
        {"h8.pgm", [=](auto& p) { WriteBytes(p, PgmBytes(5, 4, 255, bytes)); },
         Normalised(bytes, 255)},
        {"h16.pgm", [=](auto& p) { WriteBytes(p, PgmBytes(5, 4, 65535, words)); },
         Normalised(words, 65535)},
        {"text.pgm", [=](auto& p) { WriteBytes(p, PgmBytes(5, 4, 255, bytes, true)); },
         Normalised(bytes, 255)},
        {"h.r16", [=](auto& p) { WriteBytes(p, RawBytes(words)); }, Normalised(words, 65535), true},
        {"h.f32", [=](auto& p) { WriteBytes(p, RawBytes(floats)); }, floats, true},
        {"h.r32", [=](auto& p) { WriteBytes(p, RawBytes(floats)); }, floats, true},
    };
}

// Raw formats carry no size of their own, so "--size 5x4" is added after their path.
std::vector<std::string> InputArgs(const ScratchDir& dir, const InputCase& input) {
    std::vector<std::string> args = {dir.file(input.name)};
    if (input.raw) {
        args.insert(args.end(), {"--size", "5x4"});
    }
    return args;
}

// a is taken by value, so the caller's first list is not changed.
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
        const ToolRun run = RunTool(Concat(
            InputArgs(dir, input), {"-o", dir.file("out.glb"), "--scale", "2,3,0.5", "--quiet"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "") << "--quiet prints nothing";
        ExpectGlbMatches(dir.file("out.glb"), LibraryMesh(kGrid, input.heights, kScale));
    }
}

TEST(GridmeshCommand, PlyAndObjHoldTheLibrarysMeshWithoutHoleCells) {
    ScratchDir dir;
    // The 16-bit PNG case.
    const InputCase input = InputCases()[1];
    input.write(dir.file(input.name));
    // Cell mask, one pixel per cell (4 x 3): cells 1, 6 and 11 are holes.
    std::vector<uint16_t> mask(12, 200);
    std::vector<uint8_t> flags(12, 1);
    for (size_t c : {1, 6, 11}) {
        mask[c] = flags[c] = 0;
    }
    WriteBytes(dir.file("mask.pgm"), PgmBytes(4, 3, 255, mask));
    const host::GridMesh expected = LibraryMesh(kGrid, input.heights, kScale, flags);
    const FileMesh file = UsedPartOf(expected);
    const std::vector<int32_t>& corners = file.indices;
    // 12 cells minus 3 holes leaves 9 cells, at six entries each.
    ASSERT_EQ(corners.size(), 9u * 6u);

    // Both formats come from the same arguments; only the output name changes.
    for (const char* name : {"out.ply", "out.obj"}) {
        const ToolRun run =
            RunTool(Concat(InputArgs(dir, input), {"-o", dir.file(name), "--scale", "2,3,0.5",
                                                   "--holes", dir.file("mask.pgm"), "-q"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    const testing::PlyFile ply = testing::LoadPly(dir.file("out.ply"));
    EXPECT_EQ(testing::SortedTriangles(ply.faceIndices), testing::SortedTriangles(corners));
    const testing::ObjFile obj = testing::LoadObj(dir.file("out.obj"));
    ASSERT_EQ(obj.shapes.size(), 1u);
    std::vector<int32_t> objCorners;
    for (const tinyobj::index_t& index : obj.shapes[0].mesh.indices) {
        objCorners.push_back(index.vertex_index);
    }
    EXPECT_EQ(testing::SortedTriangles(objCorners), testing::SortedTriangles(corners));

    const std::vector<float>&positions = file.positions, &normals = file.normals;
    ASSERT_EQ(positions.size(), 3u * 19u) << "sample (4, 3) is a corner of hole cells only";
    // A PLY vertex is eight floats: position at 0 to 2 and normal at 3 to 5.
    ASSERT_EQ(ply.vertexValues.size(), 8 * positions.size() / 3);
    ASSERT_EQ(obj.attrib.vertices.size(), positions.size());
    for (size_t i = 0; i < positions.size() / 3; ++i) {
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(ply.vertexValues[8 * i + k], positions[3 * i + k]);
            EXPECT_EQ(ply.vertexValues[8 * i + 3 + k], normals[3 * i + k]);
            // PLY values must match exactly. OBJ values pass through text, so they are compared
            // within a few units in the last place.
            EXPECT_FLOAT_EQ(obj.attrib.vertices[3 * i + k], positions[3 * i + k]);
            EXPECT_FLOAT_EQ(obj.attrib.normals[3 * i + k], normals[3 * i + k]);
        }
    }
}

// Sample 7 is (2, 1) in a grid 5 samples wide. Its height of -9999 is under -100, so cells 1, 2, 5
// and 6, those at x + 4z around it, become holes. The reference gets -9999 as it stands, so the
// rim vertices' normals must match normals taken with that height.
TEST(GridmeshCommand, HolesBelowDropsCellsTouchingNodata) {
    ScratchDir dir;
    std::vector<float> heights(size_t(kGrid.samples()), 5.0f);
    heights[7] = -9999.0f;  // sample (2, 1): corner of cells (1, 0), (2, 0), (1, 1), (2, 1)
    WriteBytes(dir.file("dem.f32"), RawBytes(heights));
    const ToolRun run = RunTool({dir.file("dem.f32"), "--size", "5x4", "--holes-below", "-100",
                                 "-o", dir.file("out.glb"), "--scale", "2,3,0.5", "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<uint8_t> flags(12, 1);
    for (size_t c : {1, 2, 5, 6}) {
        flags[c] = 0;
    }
    ExpectGlbMatches(dir.file("out.glb"), LibraryMesh(kGrid, heights, kScale, flags));
}

// A NaN height is filled rather than passed through: with every other height at 5, the normals
// stay upright only if the filled height keeps the surface flat.
TEST(GridmeshCommand, NanFloatHeightsAreFilledHoles) {
    ScratchDir dir;
    std::vector<float> heights(size_t(kGrid.samples()), 5.0f);
    heights[7] = std::numeric_limits<float>::quiet_NaN();  // sample (2, 1)
    WriteBytes(dir.file("dem.f32"), RawBytes(heights));
    const ToolRun run =
        RunTool({dir.file("dem.f32"), "--size", "5x4", "-o", dir.file("out.glb"), "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const tinygltf::Model model = testing::LoadGlb(dir.file("out.glb"));
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const std::vector<float> normals =
        testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
    // Left out: the NaN sample and (2, 0) above it, whose two cells are both holes.
    ASSERT_EQ(normals.size(), 3u * 18u);
    for (size_t i = 0; i < 18; ++i) {
        EXPECT_NEAR(normals[3 * i + 1], 1.0f, 1e-6f) << "flat, hole rim included";
    }
    EXPECT_EQ(model.accessors.at(size_t(primitive.indices)).count, 6u * 8u)
        << "four of twelve cells are holes";
}

// With no INPUT the command meshes the built-in 513x513 terrain, which has 263169 samples and 512
// * 512 * 2 = 524288 triangles. With stdout redirected, the summary is its only line.
TEST(GridmeshCommand, BuiltInTerrainGivesMeshNormalMapAndSummary) {
    ScratchDir dir;
    const ToolRun run =
        RunTool({"-o", dir.file("terrain.glb"), "--normal-map", dir.file("terrain-normals.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no progress line when stderr is not a terminal";
    EXPECT_EQ(run.out.rfind("gridmesh: 263169 samples (513x513), 524288 triangles; read ", 0), 0u)
        << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);

    const GridSize grid = kDefaultTerrainSize;
    std::vector<float> heights(size_t(grid.samples()));
    FillDefaultTerrain(grid, heights);
    // The scale the command picks when none is given: a height scale of 64 for a 513 side.
    const host::GridMesh expected = LibraryMesh(grid, heights, {1.0f, 64.0f, 1.0f});
    ExpectGlbMatches(dir.file("terrain.glb"), expected);

    int width = 0, depth = 0;
    const std::vector<uint8_t> pixels =
        testing::ReadRgbPng(dir.file("terrain-normals.png"), width, depth);
    // One normal map pixel per sample.
    ASSERT_EQ(width, 513);
    ASSERT_EQ(depth, 513);
    // Tangent space of the heightfield: R east (x), G north (-z), B up (y).
    for (size_t i : {size_t(0), size_t(1000), size_t(77777), size_t(263168)}) {
        const Float3 n = expected.normals()[i];
        EXPECT_EQ(pixels[3 * i], NormalComponentToByte(n.x)) << i;
        EXPECT_EQ(pixels[3 * i + 1], NormalComponentToByte(-n.z)) << i;
        EXPECT_EQ(pixels[3 * i + 2], NormalComponentToByte(n.y)) << i;
    }

    // A dielectric, fully rough material, so no viewer falls back to a metal.
    const tinygltf::Model model = testing::LoadGlb(dir.file("terrain.glb"));
    // The primitive must use material 0.
    ASSERT_EQ(model.meshes.at(0).primitives.at(0).material, 0);
    EXPECT_EQ(model.materials.at(0).pbrMetallicRoughness.metallicFactor, 0.0);
    EXPECT_EQ(model.materials.at(0).pbrMetallicRoughness.roughnessFactor, 1.0);
}

// A .gltf output writes its buffer to a .bin file beside it, named after the output, and refers to
// it by that relative name.
TEST(GridmeshCommand, GltfHoldsTheSameMeshAsTheGlbWithItsBufferBeside) {
    ScratchDir dir;
    const InputCase input = InputCases()[0];
    input.write(dir.file(input.name));
    for (const char* name : {"out.glb", "out.gltf"}) {
        const ToolRun run = RunTool(
            Concat(InputArgs(dir, input), {"-o", dir.file(name), "--holes-below", "0.1", "-q"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.bin")));
    tinygltf::TinyGLTF loader;
    tinygltf::Model gltf;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadASCIIFromFile(&gltf, &error, &warning, dir.file("out.gltf"))) << error;
    ASSERT_EQ(gltf.buffers.at(0).uri, "out.bin");
    const tinygltf::Model glb = testing::LoadGlb(dir.file("out.glb"));
    ASSERT_EQ(gltf.accessors.size(), glb.accessors.size());
    // Accessors 0 to 2 hold floats and accessor 3 the indices. They must be the same in both
    // files, position by position.
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(testing::AccessorValues<float>(gltf, a), testing::AccessorValues<float>(glb, a))
            << a;
    }
    EXPECT_EQ(testing::AccessorValues<uint32_t>(gltf, 3),
              testing::AccessorValues<uint32_t>(glb, 3));
    // Fewer indices than 12 cells times six shows that holes were cut.
    EXPECT_LT(testing::AccessorValues<uint32_t>(glb, 3).size(), size_t(kGrid.cells()) * 6)
        << "some cells are holes";
}

TEST(GridmeshCommand, VersionPrintsOneLine) {
    const ToolRun run = RunTool({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("gridmesh ", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
    EXPECT_EQ(run.err, "");
}

// Every vertex of a simplified mesh must be one of the library's samples, unchanged, in each
// format.
TEST(GridmeshCommand, SimplifiedMeshKeepsTheLibrarysVerticesInEveryFormat) {
    ScratchDir dir;
    const GridSize grid = kDefaultTerrainSize;
    std::vector<float> heights(size_t(grid.samples()));
    FillDefaultTerrain(grid, heights);
    const host::GridMesh expected = LibraryMesh(grid, heights, {1.0f, 64.0f, 1.0f});
    // Each vertex of a file must be the library's sample at its (x, z), bit for bit.
    const auto expectSample = [&](const float* position, const float* normal) {
        // The x and z scale is 1, so a vertex's x and z are its grid column and row. The sample
        // index is x + z * width.
        const size_t i = size_t(position[0]) + size_t(position[2]) * size_t(grid.width);
        ASSERT_LT(i, expected.vertices().size());
        // memcmp of 12 bytes, three floats, compares bit for bit, so even -0 and 0 would count as
        // different.
        EXPECT_EQ(std::memcmp(position, &expected.vertices()[i], 12), 0) << i;
        EXPECT_EQ(std::memcmp(normal, &expected.normals()[i], 12), 0) << i;
    };

    const ToolRun run = RunTool({"-o", dir.file("s.glb"), "--max-error", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The summary reports the largest vertical error the simplification actually measured.
    const size_t at = run.out.find("measured max vertical error ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const double measured =
        std::stod(run.out.substr(at + std::strlen("measured max vertical error ")));
    EXPECT_LE(measured, 0.5);
    EXPECT_GT(measured, 0.25) << "a limit this coarse is nearly reached";

    const tinygltf::Model model = testing::LoadGlb(dir.file("s.glb"));
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    const std::vector<float> positions =
        testing::AccessorValues<float>(model, primitive.attributes.at("POSITION"));
    const std::vector<float> normals =
        testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
    const std::vector<uint32_t> indices =
        testing::AccessorValues<uint32_t>(model, primitive.indices);
    for (size_t v = 0; v < positions.size() / 3; ++v) {
        expectSample(&positions[3 * v], &normals[3 * v]);
    }
    // Between 1000 and 524288 / 20 = 26214 triangles, and the summary must report the count the
    // file holds.
    const size_t triangles = indices.size() / 3;
    EXPECT_GT(triangles, 1000u);
    EXPECT_LT(triangles, 524288u / 20);
    EXPECT_NE(run.out.find(std::to_string(triangles) + " triangles"), std::string::npos) << run.out;

    // PLY and OBJ carry the same mesh.
    for (const char* name : {"s.ply", "s.obj"}) {
        ASSERT_EQ(RunTool({"-o", dir.file(name), "--max-error", "0.5", "-q"}).exitCode, 0) << name;
    }
    const testing::PlyFile ply = testing::LoadPly(dir.file("s.ply"));
    // PLY faces must equal the GLB's indices in the same order, so separate runs of the
    // simplification must agree exactly.
    EXPECT_EQ(ply.faceIndices, std::vector<int32_t>(indices.begin(), indices.end()));
    // Eight floats per PLY vertex: position, then normal at offset 3.
    for (size_t v = 0; v < ply.vertexValues.size() / 8; ++v) {
        expectSample(&ply.vertexValues[8 * v], &ply.vertexValues[8 * v + 3]);
    }
    const testing::ObjFile obj = testing::LoadObj(dir.file("s.obj"));
    EXPECT_EQ(obj.shapes.at(0).mesh.indices.size(), indices.size());
    EXPECT_EQ(obj.attrib.vertices.size(), positions.size());
}

// A 30 m DEM of a few hundred metres of relief: ridges and valleys of
// several wavelengths with a rough surface, heights in metres.
std::vector<float> DemHeights(GridSize grid) {
    // Heights are around 900, with the smooth terms reaching 240 either way and a rough term of at
    // most 0.15.
    std::vector<float> heights(size_t(grid.samples()));
    for (int32_t z = 0; z < grid.depth; ++z) {
        for (int32_t x = 0; x < grid.width; ++x) {
            const double ridges = 180.0 * std::sin(x / 41.0) * std::cos(z / 29.0) +
                                  60.0 * std::sin((x + 2.0 * z) / 47.0);
            const double rough = 0.15 * std::sin(x * 1.7 + z * 2.3) * std::cos(x * 0.9 - z * 1.3);
            heights[size_t(z) * size_t(grid.width) + size_t(x)] = float(900.0 + ridges + rough);
        }
    }
    return heights;
}

// The largest vertical distance from a sample of a grid of 30 m cells to the
// surface of the file's triangles over it; fails when a sample lies under
// none.
double LargestVerticalError(const testing::CompressedMesh& file, GridSize grid,
                            const std::vector<float>& heights) {
    // The spacing of the runs' "--scale 30,1,30", so dividing by it turns x and z back into grid
    // coordinates.
    const double cell = 30.0;
    std::vector<uint8_t> covered(heights.size());
    double worst = 0.0;
    for (size_t t = 0; t + 3 <= file.indices.size(); t += 3) {
        const auto& a = file.positions[file.indices[t]];
        const auto& b = file.positions[file.indices[t + 1]];
        const auto& c = file.positions[file.indices[t + 2]];
        // Twice the triangle's signed area in the xz plane, (b - a) x (c - a), which scales the
        // barycentric weights below.
        const double area = (b[0] - a[0]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[0] - a[0]);
        const auto lowest = [&](size_t k) { return std::min({a[k], b[k], c[k]}) / cell; };
        const auto highest = [&](size_t k) { return std::max({a[k], b[k], c[k]}) / cell; };
        // The triangle's bounds in grid coordinates, rounded to the nearest sample. This allows
        // for decoded positions that sit slightly off the grid.
        for (int64_t z = std::llround(lowest(2)); z <= std::llround(highest(2)); ++z) {
            for (int64_t x = std::llround(lowest(0)); x <= std::llround(highest(0)); ++x) {
                const double px = double(x) * cell, pz = double(z) * cell;
                // Barycentric weights from cross products. At px, pz equal to b, the numerator of
                // wb is -area, so wb = 1 and wc = 0.
                const double wb =
                    ((pz - a[2]) * (c[0] - a[0]) - (px - a[0]) * (c[2] - a[2])) / -area;
                const double wc =
                    ((px - a[0]) * (b[2] - a[2]) - (pz - a[2]) * (b[0] - a[0])) / -area;
                const double wa = 1.0 - wb - wc;
                // A weight below -1e-6 puts the sample outside the triangle. The small tolerance
                // keeps samples that lie on a shared edge.
                if (std::min({wa, wb, wc}) < -1e-6) {
                    continue;
                }
                const size_t s = size_t(z) * size_t(grid.width) + size_t(x);
                // at() fails the test if a decoded triangle covers a sample outside the grid.
                covered.at(s) = 1;
                // The distance between the height interpolated across the triangle and the source
                // height at that sample.
                worst = std::max(worst,
                                 std::abs(wa * a[1] + wb * b[1] + wc * c[1] - double(heights[s])));
            }
        }
    }
    // Every sample has to be covered by some triangle.
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 0), 0) << "samples under no triangle";
    return worst;
}

// Returns -1 when the summary has no error figure, which the EXPECT_NEAR against a positive error
// then rejects.
double PrintedError(const std::string& summary) {
    const char* label = "measured max vertical error ";
    const size_t at = summary.find(label);
    return at == std::string::npos ? -1.0 : std::stod(summary.substr(at + std::strlen(label)));
}

// A 1201x241 DEM on 30 m cells is compressed with a 0.5 error bound. The error measured from the
// decoded triangles must stay within the bound and close to it, must match the printed figure, and
// the mesh must still drop most of its 288000 cells.
TEST(GridmeshCommand, CompressedSimplifiedMeshHoldsTheErrorItPrints) {
    ScratchDir dir;
    const GridSize grid{1201, 241};
    const std::vector<float> heights = DemHeights(grid);
    WriteBytes(dir.file("dem.f32"), RawBytes(heights));
    const auto args = [&](const char* maxError) {
        return std::vector<std::string>{
            dir.file("dem.f32"), "--size",     "1201x241",    "--scale", "30,1,30", "-o",
            dir.file("dem.glb"), "--compress", "--max-error", maxError};
    };
    const ToolRun run = RunTool(args("0.5"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const testing::CompressedMesh file = testing::ReadCompressedGlb(dir.file("dem.glb"));
    const double worst = LargestVerticalError(file, grid, heights);
    // A relative slack of 1e-9 allows for double rounding in LargestVerticalError.
    EXPECT_LE(worst, 0.5 * (1 + 1e-9));
    EXPECT_GT(worst, 0.4) << "a limit this coarse is nearly reached";
    EXPECT_NEAR(PrintedError(run.out), worst, 1e-5 * worst) << run.out;
    EXPECT_LT(file.indices.size() / 3, size_t(grid.cells()) / 4) << "it still simplifies";

    // A void's marker under a hole takes no part in the height step.
    std::vector<float> voided = heights;
    // Row 5 becomes a void row; --holes-below -1000 then makes every cell touching it a hole.
    std::fill_n(voided.begin() + 5 * grid.width, grid.width, -32768.0f);
    WriteBytes(dir.file("dem.f32"), RawBytes(voided));
    ASSERT_EQ(RunTool(Concat(args("0.5"), {"--holes-below", "-1000", "-q"})).exitCode, 0);
    // The GLB's JSON chunk is read directly; the y entry of node 0's scale is the height step.
    const testing::GlbChunks withVoid =
        testing::ReadGlbChunks(testing::ReadBytes(dir.file("dem.glb")));
    EXPECT_EQ(withVoid.document["nodes"][0]["scale"][1], 0.0625) << "E / 8";

    // Below half the finest height step 16 bits allow over these heights,
    // no file can hold the bound.
    const ToolRun tooFine = RunTool(args("0.001"));
    // Exit status 1, not the usage status 2: the check depends on the heights read from the file.
    EXPECT_EQ(tooFine.exitCode, 1);
    EXPECT_NE(tooFine.err.find("--max-error 0.001 is too small for --compress: heights spanning"),
              std::string::npos)
        << tooFine.err;
}

// The glTF JSON of a GLB, read without decoding its buffers (a compressed
// one's too).
nlohmann::json GlbJson(const std::string& path) {
    const std::string bytes = testing::ReadBytes(path);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 12, 4);
    return nlohmann::json::parse(bytes.substr(20, length));
}

// One texel per grid sample by default; --normal-texture-size sizes it,
// and a .gltf gets it too, in its .bin.
TEST(GridmeshCommand, MaxErrorGltfEmbedsATangentSpaceNormalTexture) {
    ScratchDir dir;
    const ToolRun run = RunTool({"-o", dir.file("s.glb"), "--max-error", "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("normal texture"), std::string::npos) << run.out;
    // Each case holds a copy of the model and the texture size it should have.
    struct Case {
        tinygltf::Model model;
        GridSize texels;
    };
    ASSERT_EQ(RunTool({"-o", dir.file("s.gltf"), "--max-error", "0.5", "--normal-texture-size",
                       "128x64", "-q"})
                  .exitCode,
              0);
    tinygltf::TinyGLTF loader;
    tinygltf::Model gltf;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadASCIIFromFile(&gltf, &error, &warning, dir.file("s.gltf"))) << error;
    const std::vector<Case> cases = {{testing::LoadGlb(dir.file("s.glb")), kDefaultTerrainSize},
                                     {gltf, {128, 64}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatGridSize(c.texels));
        const tinygltf::Primitive& primitive = c.model.meshes.at(0).primitives.at(0);
        const std::vector<float> tangents =
            testing::AccessorValues<float>(c.model, primitive.attributes.at("TANGENT"));
        const std::vector<float> normals =
            testing::AccessorValues<float>(c.model, primitive.attributes.at("NORMAL"));
        // A TANGENT is four floats and a NORMAL three, so the counts must describe the same
        // vertices.
        ASSERT_EQ(tangents.size() / 4, normals.size() / 3);
        for (size_t v = 0; v < normals.size() / 3; ++v) {
            const float* t = &tangents[4 * v];
            const float* n = &normals[3 * v];
            // Each tangent must be perpendicular to its normal, within 1e-5.
            EXPECT_NEAR(t[0] * n[0] + t[1] * n[1] + t[2] * n[2], 0.0f, 1e-5f) << v;
            EXPECT_EQ(t[3], 1.0f) << v;  // x east, z south: green north needs no flip
        }
        // The material's normal texture is texture 0, and image 0 has the expected width and
        // height.
        ASSERT_EQ(c.model.materials.at(0).normalTexture.index, 0);
        const tinygltf::Image& image = c.model.images.at(0);
        EXPECT_EQ(image.width, c.texels.width);
        EXPECT_EQ(image.height, c.texels.depth);
    }
}

// Without --max-error, with --compress or --base, or in another format the
// mesh is written as before, with no texture and no TANGENT.
TEST(GridmeshCommand, OtherMeshesCarryNoNormalTexture) {
    ScratchDir dir;
    const std::vector<std::vector<std::string>> runs = {
        {"-o", dir.file("plain.glb")},
        {"-o", dir.file("triangles.glb"), "--max-triangles", "2000"},
        {"-o", dir.file("compressed.glb"), "--max-error", "0.5", "--compress"},
        {"-o", dir.file("solid.glb"), "--max-error", "0.5", "--base", "2"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        const ToolRun run = RunTool(Concat(args, {"-q"}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // args[1] is the output path. Its JSON is read without decoding buffers, so compressed
        // files can be checked too.
        const nlohmann::json json = GlbJson(args[1]);
        EXPECT_FALSE(json.contains("images"));
        EXPECT_FALSE(json["materials"][0].contains("normalTexture"));
        EXPECT_FALSE(json["meshes"][0]["primitives"][0]["attributes"].contains("TANGENT"));
    }
}

// The binary STL's size must match its facet count: an 80-byte header, a four-byte count, then 50
// bytes per facet. The summary reports the same count.
TEST(GridmeshCommand, BaseMakesASolidDownToTheDepthBelowTheLowestSample) {
    ScratchDir dir;
    const InputCase input = InputCases()[0];
    input.write(dir.file(input.name));
    const ToolRun run = RunTool({dir.file(input.name), "-o", dir.file("solid.stl"), "--base", "1.5",
                                 "--scale", "2,3,0.5", "--holes-below", "0.2"});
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
    // Builds the reference flags the way --holes-below 0.2 should: a cell is a hole if any of its
    // four corners is below 0.2. The cell index is x + z * (width - 1).
    for (int32_t z = 0; z + 1 < kGrid.depth; ++z) {
        for (int32_t x = 0; x + 1 < kGrid.width; ++x) {
            const size_t v = size_t(x + z * kGrid.width), w = size_t(kGrid.width);
            if (std::min({h[v], h[v + 1], h[v + w], h[v + w + 1]}) < 0.2f) {
                flags[size_t(x + z * (kGrid.width - 1))] = 0;
            }
        }
    }
    const host::GridMesh expected = LibraryMesh(kGrid, h, kScale, flags);
    float low = INFINITY, high = -INFINITY, fileLow = INFINITY, fileHigh = -INFINITY;
    const std::vector<int32_t> corners = OnCellEntries(expected.triangles());
    for (int32_t c : corners) {
        low = std::min(low, expected.vertices()[size_t(c)].y);
        high = std::max(high, expected.vertices()[size_t(c)].y);
    }
    // A facet is a 12-byte normal followed by three 12-byte vertices; each vertex's third float, 8
    // bytes in, is read.
    for (size_t f = 0; f < facets; ++f) {
        for (size_t k = 0; k < 3; ++k) {
            float y;
            // STL is z up: the mesh's heights are the file's z.
            std::memcpy(&y, bytes.data() + 84 + 50 * f + 12 * (k + 1) + 8, 4);
            fileLow = std::min(fileLow, y);
            fileHigh = std::max(fileHigh, y);
        }
    }
    // The 1.5 is measured in the scaled mesh: the bottom is 1.5 under the lowest scaled height,
    // not 1.5 times the height scale of 3.
    EXPECT_EQ(fileLow, low - 1.5f);
    EXPECT_EQ(fileHigh, high);
    // Surface and bottom: two triangles per on cell each; walls: two per outline edge.
    EXPECT_GT(facets, 4 * corners.size() / 6);
}

// The screen a run draws on a terminal, through to its summary.
std::string ScreenOfRun(std::vector<std::string> args, int& exitCode) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv = {const_cast<char*>(GRIDMESH_CLI_PATH)};
        for (std::string& arg : args) {
            // args is taken by value, so data() gives the char* that execv expects.
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execv(GRIDMESH_CLI_PATH, argv.data());
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; pid > 0 && (n = read(master, buffer, sizeof buffer)) > 0;) {
        screen.append(buffer, size_t(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only the exit status is taken; a run ended by a signal is not told apart here.
    exitCode = WEXITSTATUS(status);
    return screen;
}

TEST(GridmeshCommand, ShowsProgressOnATerminal) {
    ScratchDir dir;
    std::vector<float> heights(size_t(5 * 4), 1.5f);
    // Three NaN samples make the run report "filling 3 nodata heights".
    heights[6] = heights[7] = heights[13] = std::numeric_limits<float>::quiet_NaN();
    WriteBytes(dir.file("voids.f32"), RawBytes(heights));
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> stages;
    };
    const Case cases[] = {
        {{"-o", dir.file("t.ply")},
         {"reading built-in terrain", "meshing 513x513", "writing ", "gridmesh: 263169 samples"}},
        {{dir.file("voids.f32"), "--size", "5x4", "-o", dir.file("v.ply")},
         {"reading ", "filling 3 nodata heights", "meshing 5x4", "gridmesh: 20 samples"}},
    };
    for (const Case& c : cases) {
        int exitCode = -1;
        const std::string screen = ScreenOfRun(c.args, exitCode);
        EXPECT_EQ(exitCode, 0) << screen;
        for (const char* stage : c.stages) {
            EXPECT_NE(screen.find(stage), std::string::npos) << stage << " in:\n" << screen;
        }
    }
}

// ---- runs that fail ----------------------------------------------------------

struct BadRunCase {
    // A description that SCOPED_TRACE shows when the case fails.
    std::string name;
    // Writes the case's files into a fresh folder before the run.
    std::function<void(const ScratchDir&)> setUp;
    std::function<std::vector<std::string>(const ScratchDir&)> args;
    // 1 for errors found while running, 2 for usage errors.
    int exitCode;
    std::string message;
};

// Each case builds its own files and arguments for a fresh folder; the expected message is a
// fragment of the single error line.
std::vector<BadRunCase> BadRunCases() {
    const auto bytes = Samples(37, 256);
    auto noFiles = [](const ScratchDir&) {};
    // Arguments that also ask for a normal map, so both outputs are at stake when the run fails.
    auto inputTo = [](const char* input) {
        return [=](const ScratchDir& d) {
            return std::vector<std::string>{d.file(input), "-o", d.file("out.glb"), "--normal-map",
                                            d.file("n.png")};
        };
    };
    auto rawTo = [](const char* input) {
        return [=](const ScratchDir& d) {
            return std::vector<std::string>{d.file(input), "--size", "5x4", "-o",
                                            d.file("out.glb")};
        };
    };
    // Writes any bytes under the given name; the content does not have to be a valid PGM.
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
             // Dropping the last 30 bytes cuts the PNG's data short.
             WriteBytes(d.file("cut.png"), whole.substr(0, whole.size() - 30));
         },
         inputTo("cut.png"), 1, "corrupt or truncated PNG"},
        {"corrupt PGM", pgm("bad.pgm", "P5 5 four 255\n"), inputTo("bad.pgm"), 1,
         "corrupt PGM header"},
        {"colour PNG",
         [](const ScratchDir& d) {
             testing::WritePng(d.file("c.png"), 2, 2, 8, PNG_COLOR_TYPE_RGB,
                               std::vector<uint16_t>(12));
         },
         inputTo("c.png"), 1, "colour"},
        {"grey and alpha PNG",
         [](const ScratchDir& d) {
             testing::WritePng(d.file("a.png"), 2, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA,
                               std::vector<uint16_t>(8));
         },
         inputTo("a.png"), 1, "alpha channel"},
        {"one sample wide", pgm("thin.pgm", PgmBytes(1, 5, 255, {1, 2, 3, 4, 5})),
         inputTo("thin.pgm"), 1, "width and depth must both be at least 2"},
        {"too many job indices", pgm("huge.pgm", "P5 50000 50000 255\n"), inputTo("huge.pgm"), 1,
         "job indices"},
        {"too many triangle entries", pgm("wide.pgm", "P5 20000 20000 65535\n"),
         inputTo("wide.pgm"), 1, "triangle entries"},
        {"raw length", pgm("short.r16", std::string(39, '\0')), rawTo("short.r16"), 1,
         "--size 5x4 needs 40 bytes"},
        {"infinite height",
         [=](const ScratchDir& d) {
             std::vector<float> heights(20, 1.0f);
             heights[19] = -INFINITY;
             WriteBytes(d.file("inf.r32"), RawBytes(heights));
         },
         rawTo("inf.r32"), 1, "is infinite"},
        {"output directory missing", goodPgm,
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("no/out.glb")};
         },
         1, "cannot write"},
        {"output is a directory",
         [=](const ScratchDir& d) {
             goodPgm(d);
             std::filesystem::create_directory(d.file("dir.glb"));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("dir.glb")};
         },
         1, "is a directory"},
        {"normal map directory missing", goodPgm,
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"),
                                             "--normal-map", d.file("no/n.png")};
         },
         1, "cannot write"},
        {"mask of the wrong size",
         [=](const ScratchDir& d) {
             goodPgm(d);
             WriteBytes(d.file("m.pgm"), PgmBytes(3, 3, 255, std::vector<uint16_t>(9, 1)));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"), "--holes",
                                             d.file("m.pgm")};
         },
         1, "the hole mask is 3x3"},
        {"every cell a hole, found while writing",
         [=](const ScratchDir& d) {
             goodPgm(d);
             WriteBytes(d.file("m.pgm"), PgmBytes(4, 3, 255, std::vector<uint16_t>(12, 0)));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{
                 d.file("h.pgm"), "-o",      d.file("out.glb"), "--normal-map",
                 d.file("n.png"), "--holes", d.file("m.pgm")};
         },
         1, "every cell is a hole"},
        // Finite heights whose mesh values overflow single precision.
        {"position overflow",
         [](const ScratchDir& d) {
             // 1e38 times a height scale of 10 is past the largest float, so the position becomes
             // inf.
             WriteBytes(d.file("high.f32"), RawBytes(std::vector<float>(20, 1e38f)));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("high.f32"), "--size",       "5x4",
                                             "--scale",          "1,10,1",       "-o",
                                             d.file("out.obj"),  "--normal-map", d.file("n.png")};
         },
         1, "sample (0, 0) is at (0, inf, 0): heights or grid coordinates times --scale overflow"},
        {"normal overflow",
         [](const ScratchDir& d) {
             std::vector<float> heights;
             for (int i = 0; i < 20; ++i) {
                 // Neighbouring heights differ by 1e38 and span -2e38 to 2e38 across a row, so the
                 // slope there overflows.
                 heights.push_back(float(i % 5 - 2) * 1e38f);  // steps of 1e38 along x
             }
             WriteBytes(d.file("steep.f32"), RawBytes(heights));
         },
         rawTo("steep.f32"), 1,
         "sample (0, 0) has the normal (nan, nan, nan): the slope there overflows"},
        // A grid simplified from its heights, the job run band by band: the
        // first bad sample is named in the grid, not in its band.
        {"normal overflow in a later band, simplified",
         [](const ScratchDir& d) {
             constexpr int kWidth = 600, kDepth = 520;
             std::vector<float> heights;
             for (int z = 0; z < kDepth; ++z) {
                 for (int x = 0; x < kWidth; ++x) {
                     // Only row 400's first ten samples are huge; the error must still name (0,
                     // 399), counted in the whole grid.
                     heights.push_back(z == 400 && x < 10 ? float(x % 5 - 2) * 1e38f
                                                          : float((7 * x + 3 * z) % 11));
                 }
             }
             WriteBytes(d.file("steep.f32"), RawBytes(heights));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("steep.f32"), "--size", "600x520",
                                             "--max-error",       "1",      "-o",
                                             d.file("out.ply")};
         },
         1, "sample (0, 399) has the normal (-0, 0, -nan): the slope there overflows"},
        {"scale too small for the normals", noFiles,
         [](const ScratchDir& d) {
             // An x spacing of 1e-30 makes the mesh normals unusable, as the expected message
             // shows.
             return std::vector<std::string>{"--scale", "1e-30,1,1", "-o", d.file("out.ply")};
         },
         1, "built-in terrain: the mesh cannot be written: sample (0, 0) has the normal (0, 0, 0)"},
        // Tiny files declaring huge grids: refused from the header, at once.
        {"PNG declaring 2147483647x2",
         [=](const ScratchDir& d) {
             testing::WriteGreyPng(d.file("h.png"), 5, 4, 8, bytes);
             WriteBytes(d.file("h.png"), testing::WithDeclaredPngSize(
                                             testing::ReadBytes(d.file("h.png")), 0x7fffffff, 2));
         },
         inputTo("h.png"), 1, "job indices"},
        {"binary PGM header without samples", pgm("cut.pgm", "P5 18000 18000 65535\n"),
         inputTo("cut.pgm"), 1, "truncated: the data ends in row 0 of 18000"},
        {"text PGM declaring too many samples", pgm("big.pgm", "P2 50000 50000 255\n0 1 2 3\n"),
         inputTo("big.pgm"), 1, "job indices"},
        {"mask PNG declaring 2147483647x2",
         [=](const ScratchDir& d) {
             goodPgm(d);
             testing::WriteGreyPng(d.file("m.png"), 4, 3, 8, std::vector<uint16_t>(12, 1));
             WriteBytes(d.file("m.png"), testing::WithDeclaredPngSize(
                                             testing::ReadBytes(d.file("m.png")), 0x7fffffff, 2));
         },
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.glb"), "--holes",
                                             d.file("m.png")};
         },
         1, "the hole mask is 2147483647x2"},
        {"raw without --size", pgm("h.r16", std::string(40, '\0')),
         [](const ScratchDir& d) {
             // A raw input without --size is a usage error, so it exits with 2.
             return std::vector<std::string>{d.file("h.r16"), "-o", d.file("out.glb")};
         },
         2, "--size"},
        {"unknown output format", goodPgm,
         [](const ScratchDir& d) {
             return std::vector<std::string>{d.file("h.pgm"), "-o", d.file("out.stp")};
         },
         2, "must end in .glb/.gltf/.ply/.obj/.stl/.3mf"},
    };
}

// Each bad case runs in its own fresh folder. It must fail with exit status 1 or 2 and one
// prefixed error line, plus the --help pointer for usage errors. It must print nothing to stdout
// and leave the folder's entries exactly as they were.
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
        EXPECT_EQ(lines, c.exitCode == 2 ? 2 : 1) << "usage errors add a pointer to --help:\n"
                                                  << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(dir.entries(), before) << "no output or temporary file is left";
    }
}

// Both outputs already hold other contents. The failure, whether found while reading or after the
// run, must leave both files unchanged and create no other entry in the folder.
TEST(GridmeshCommand, AFailedRunLeavesAnEarlierOutputUntouched) {
    struct Case {
        std::string name;
        std::vector<float> heights;
        std::vector<std::string> extraArgs;
    };
    std::vector<float> withInfinity(20, 1.0f);
    // Sample 4 is infinite, so the heights are refused as they are read.
    withInfinity[4] = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"found while reading, after the outputs are opened", withInfinity, {}},
        {"found after the run, before anything is written",
         std::vector<float>(20, 1e38f),
         {"--scale", "1,10,1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteBytes(dir.file("h.f32"), RawBytes(c.heights));
        WriteBytes(dir.file("out.glb"), "previous mesh");
        WriteBytes(dir.file("n.png"), "previous map");
        const ToolRun run = RunTool(Concat({dir.file("h.f32"), "--size", "5x4", "-o",
                                            dir.file("out.glb"), "--normal-map", dir.file("n.png")},
                                           c.extraArgs));
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(testing::ReadBytes(dir.file("out.glb")), "previous mesh");
        EXPECT_EQ(testing::ReadBytes(dir.file("n.png")), "previous map");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"h.f32", "out.glb", "n.png"}));
    }
}

// ---- the user's files --------------------------------------------------------

bool HasTemporary(const ScratchDir& dir, const std::string& folder = "") {
    const std::filesystem::path path = folder.empty() ? dir.path() : dir.path() / folder;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The permission bits, with the setuid, setgid and sticky bits, or 0 when stat fails, so a missing
// file fails any mode check.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// An empty message means stderr must be empty.
void ExpectOneErrorLine(const ToolRun& run, const std::string& message) {
    if (message.empty()) {
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.err.rfind("gridmesh: error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// Opens a FIFO for writing once the command has opened it for reading;
// -1 after a deadline, so a command that never opens it fails the test
// instead of hanging it.
int OpenFifoForWriting(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        usleep(2000);
    }
    return -1;
}

// A single write. A short write counts as a failure, and so does an fd of -1 from a timed-out
// open.
bool WriteString(int fd, std::string_view bytes) {
    return fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// Runs the command while reading everything it writes into the FIFO `path`.
// The read end is open before the command starts, so its open never waits.
ToolRun RunToolReadingFifo(const std::vector<std::string>& args, const std::string& path,
                           std::string& data) {
    // Nonblocking, so this open returns at once even though no writer exists yet.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ToolProcess process = StartTool(args);
    std::atomic<bool> exited{false};
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            // The flag is read before the read call, so once the child has ended there is one more
            // read that drains whatever it left. The loop stops only when that final read returns
            // nothing.
            const bool last = exited.load();  // read to the end once the writer is gone
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0) {
                data.append(buffer, size_t(got));
            } else if (last) {
                break;
            } else {
                usleep(1000);
            }
        }
    });
    // exited is set only after the child has been waited for, so the writer is already gone when
    // the last reads happen.
    ToolRun run = WaitFor(process);
    exited = true;
    reader.join();
    close(fd);
    return run;
}

// The OBJ the command writes for `input` into a plain new file.
std::string ReferenceObj(const std::string& input) {
    ScratchDir dir;
    const ToolRun run = RunTool({input, "-o", dir.file("ref.obj"), "-q"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return testing::ReadBytes(dir.file("ref.obj"));
}

// Each case puts a different kind of target at the output path. The command must write through it
// the way the check expects, or refuse it with one line, and never leave a temporary file behind.
TEST(GridmeshCommand, EveryKindOfTargetIsWrittenSafelyOrRefused) {
    ScratchDir inputs;
    const std::string pgm = inputs.file("h.pgm");
    WriteBytes(pgm, PgmBytes(5, 4, 255, Samples(37, 256)));
    const std::string reference = ReferenceObj(pgm);
    ASSERT_FALSE(reference.empty());
    // 247 characters plus ".obj" is 251, close to the common 255-byte limit on a file name.
    const std::string longName = std::string(247, 'n') + ".obj";

    struct Case {
        std::string name;
        std::string target;  // in the case's folder
        std::function<void(const ScratchDir&)> setUp;
        std::vector<std::string> extraArgs;  // after INPUT -o TARGET
        int exitCode;
        std::string message;  // the one error line; empty: none
        std::function<void(const ScratchDir&, const ToolRun&, const std::string& fifoData)> check;
    };
    // Puts recognisable contents and a chosen mode on a file, so the checks can tell whether it
    // was replaced and whether the mode was kept.
    const auto old = [](const std::string& path, mode_t mode) {
        WriteBytes(path, "old contents");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    const std::vector<Case> cases = {
        {"FIFO",
         "out.obj",
         [](const ScratchDir& d) { ASSERT_EQ(mkfifo(d.file("out.obj").c_str(), 0600), 0); },
         {"-q"},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun&, const std::string& data) {
             EXPECT_EQ(data, reference) << "the reader gets the mesh";
             struct stat info {};
             // lstat so the path must still be the FIFO itself, not a regular file put in its
             // place.
             EXPECT_TRUE(lstat(d.file("out.obj").c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
         }},
        {"symlink to a file in another folder",
         "out.obj",
         [&](const ScratchDir& d) {
             std::filesystem::create_directory(d.file("sub"));
             old(d.file("sub/real.obj"), 0640);
             std::filesystem::create_symlink("sub/real.obj", d.file("out.obj"));
         },
         {"-q"},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file("sub/real.obj")), reference);
             // The file behind the link is rewritten in place with its 0640 mode kept, and the
             // link itself is not replaced.
             EXPECT_EQ(ModeOf(d.file("sub/real.obj")), 0640u);
             EXPECT_EQ(std::filesystem::read_symlink(d.file("out.obj")), "sub/real.obj")
                 << "the link stays";
             EXPECT_FALSE(HasTemporary(d, "sub"));
         }},
        {"symlink to a file not there yet",
         "out.obj",
         [](const ScratchDir& d) { std::filesystem::create_symlink("new.obj", d.file("out.obj")); },
         {"-q"},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file("new.obj")), reference);
             EXPECT_TRUE(std::filesystem::is_symlink(d.file("out.obj")));
         }},
        {"symlink to /dev/stdout",
         "out.obj",
         [](const ScratchDir& d) {
             std::filesystem::create_symlink("/dev/stdout", d.file("out.obj"));
         },
         {},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun& run, const std::string&) {
             EXPECT_EQ(run.out, reference) << "the mesh alone, streamed to stdout";
             // Without -q, the summary goes to stderr so that stdout carries only the mesh.
             EXPECT_EQ(run.err.rfind("gridmesh: 20 samples", 0), 0u)
                 << "the summary moves to stderr: " << run.err;
             EXPECT_TRUE(std::filesystem::is_symlink(d.file("out.obj")));
         }},
        {"/dev/stdout itself, its format named",
         "/dev/stdout",
         [](const ScratchDir&) {},
         {"--format", "obj"},
         0,
         "",
         [&](const ScratchDir&, const ToolRun& run, const std::string&) {
             EXPECT_EQ(run.out, reference) << "the mesh alone, streamed to stdout";
             EXPECT_EQ(run.err.rfind("gridmesh: 20 samples", 0), 0u)
                 << "the summary moves to stderr: " << run.err;
         }},
        {"0600 file",
         "out.obj",
         [&](const ScratchDir& d) { old(d.file("out.obj"), 0600); },
         {"-q"},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file("out.obj")), reference);
             EXPECT_EQ(ModeOf(d.file("out.obj")), 0600u) << "still private";
         }},
        {"hard link",
         "out.obj",
         [&](const ScratchDir& d) {
             old(d.file("out.obj"), 0640);
             std::filesystem::create_hard_link(d.file("out.obj"), d.file("other.obj"));
         },
         {"-q"},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file("other.obj")), reference)
                 << "both names see the new mesh";
             // Still two links: the new mesh is written into the same inode, so other.obj sees it
             // too.
             EXPECT_EQ(std::filesystem::hard_link_count(d.file("out.obj")), 2u);
             EXPECT_EQ(ModeOf(d.file("out.obj")), 0640u);
         }},
        {"251-character name",
         longName,
         [](const ScratchDir&) {},
         {"-q"},
         0,
         "",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file(longName)), reference);
         }},
        {"the input itself, as the normal map",
         "out.obj",
         [&](const ScratchDir& d) { std::filesystem::copy_file(pgm, d.file("h.png")); },
         {"--normal-map", "DIR/h.png"},
         1,
         "the normal map DIR/h.png is the same file as the input DIR/h.png",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file("h.png")), testing::ReadBytes(pgm));
             EXPECT_FALSE(std::filesystem::exists(d.file("out.obj")));
         }},
        {"a symlink to the input",
         "out.obj",
         [&](const ScratchDir& d) {
             std::filesystem::copy_file(pgm, d.file("h.png"));
             std::filesystem::create_symlink("h.png", d.file("out.obj"));
         },
         {"-q"},
         1,
         "the output DIR/out.obj is the same file as the input DIR/h.png",
         [&](const ScratchDir& d, const ToolRun&, const std::string&) {
             EXPECT_EQ(testing::ReadBytes(d.file("h.png")), testing::ReadBytes(pgm));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        c.setUp(dir);
        // Replaces a leading "DIR/" with the case folder's path; other arguments pass through
        // unchanged.
        const auto inDir = [&](std::string arg) {
            return arg.rfind("DIR/", 0) == 0 ? dir.file(arg.substr(4)) : arg;
        };
        // The input is the copy in the folder when a case made one.
        const std::string input =
            std::filesystem::exists(dir.file("h.png")) ? dir.file("h.png") : pgm;
        // An absolute target such as /dev/stdout is used as given.
        const std::string target = c.target.front() == '/' ? c.target : dir.file(c.target);
        std::vector<std::string> args = {input, "-o", target};
        for (const std::string& arg : c.extraArgs) {
            args.push_back(inDir(arg));
        }
        std::string fifoData;
        struct stat info {};
        // Only a FIFO at the path itself, not one reached through a link, gets a reader thread.
        const bool fifo = lstat(target.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
        const ToolRun run = fifo ? RunToolReadingFifo(args, target, fifoData) : RunTool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        std::string message = c.message;
        // Replaces every DIR/ in the expected message with the folder's path.
        for (size_t at; (at = message.find("DIR/")) != std::string::npos;) {
            message.replace(at, 4, dir.file(""));
        }
        // The stderr check runs only for cases that expect an error or a message. The /dev/stdout
        // cases expect exit 0 with the summary on stderr.
        if (c.exitCode != 0 || !c.message.empty()) {
            ExpectOneErrorLine(run, message);
        }
        EXPECT_FALSE(HasTemporary(dir));
        c.check(dir, run, fifoData);
    }
}

// A signal while the command works: the ones that end it remove both
// temporary files and end it with the signal's status; one inherited as
// ignored stays ignored. The input is a FIFO, so the command waits for its
// pixel data with both temporary outputs created and its handlers in place.
// Passing the file size limit is an ordinary write error.
TEST(GridmeshCommand, SignalsLeaveTheTargetsWholeAndNoTemporaryFile) {
    struct Case {
        std::string name;
        int signal;  // sent once the temporaries exist; 0: none
        ChildSetup setup;
        int exitCode;
        std::string message;
        bool replaced;  // the targets hold the new files
    };
    // The ending signals must give 128 plus the signal and leave the previous files. An inherited
    // ignored HUP lets the run finish and replace both. The 64 KiB file size limit ends with exit
    // 1 and an error naming the normal map.
    const std::vector<Case> cases = {
        {"INT", SIGINT, {}, 128 + SIGINT, "", false},
        {"TERM", SIGTERM, {}, 128 + SIGTERM, "", false},
        {"HUP", SIGHUP, {}, 128 + SIGHUP, "", false},
        {"QUIT", SIGQUIT, {}, 128 + SIGQUIT, "", false},
        {"USR1", SIGUSR1, {}, 128 + SIGUSR1, "", false},
        {"HUP inherited as ignored", SIGHUP, {.ignoredSignal = SIGHUP}, 0, "", true},
        {"XFSZ under ulimit -f",
         0,
         {.fileSizeLimit = 65536},
         1,
         "cannot write DIR/n.png: File too large",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        testing::WriteGreyPng(dir.file("h.png"), 5, 4, 8, Samples(37, 256));
        const std::string png = testing::ReadBytes(dir.file("h.png"));
        // Only the bytes through the IDAT tag are sent, so the command stops waiting for pixel
        // data.
        const size_t header = png.find("IDAT") + 4;  // up to the first pixel data
        const std::string fifo = dir.file("in.png"), mesh = dir.file("out.glb"),
                          map = dir.file("n.png");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        WriteBytes(mesh, "previous mesh");
        WriteBytes(map, "previous map");
        // Different modes on the two targets, so the final checks show that each one's mode was
        // kept.
        ASSERT_EQ(chmod(mesh.c_str(), 0600), 0);
        ASSERT_EQ(chmod(map.c_str(), 0640), 0);

        // Without a signal to send, the built-in terrain: big enough to pass the limit.
        std::vector<std::string> args = {"-o", mesh, "--normal-map", map, "-q"};
        if (c.signal != 0) {
            args.insert(args.begin(), fifo);
        }
        const auto previousPipe =
            std::signal(SIGPIPE, SIG_IGN);  // a dead reader must not end the test
        ToolProcess process = StartTool(args, c.setup);
        if (c.signal != 0) {
            // Waits until the command has opened the FIFO for reading.
            const int fd = OpenFifoForWriting(fifo);
            EXPECT_TRUE(WriteString(fd, std::string_view(png).substr(0, header)));
            // Both temporary outputs appear once the header is read.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            size_t temporaries = 0;
            // Polls for up to 30 seconds until both temporary outputs exist.
            while (fd >= 0 && temporaries < 2 && std::chrono::steady_clock::now() < deadline) {
                const std::set<std::string> names = dir.entries();
                temporaries =
                    size_t(std::count_if(names.begin(), names.end(), [](const std::string& name) {
                        return name.find(".tmp-") != std::string::npos;
                    }));
                if (temporaries < 2) {
                    usleep(2000);
                }
            }
            EXPECT_EQ(temporaries, 2u) << "the temporary outputs did not appear";
            // If the temporaries never appeared, SIGKILL ends the command so the test cannot hang;
            // the checks below then fail.
            kill(process.pid, temporaries == 2 ? c.signal : SIGKILL);
            if (c.exitCode == 0) {
                // With HUP ignored the command keeps running, so it is sent the rest of the PNG to
                // finish.
                EXPECT_TRUE(WriteString(fd, std::string_view(png).substr(header)));
            }
            // Closing the write end gives the command end of file.
            if (fd >= 0) {
                close(fd);
            }
        }
        const ToolRun run = WaitFor(process);
        std::signal(SIGPIPE, previousPipe);

        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // A signal is expected only when the exit code is above 128.
        EXPECT_EQ(run.signal, c.exitCode > 128 ? c.signal : 0);
        std::string message = c.message;
        if (const size_t at = message.find("DIR/"); at != std::string::npos) {
            message.replace(at, 4, dir.file(""));
        }
        ExpectOneErrorLine(run, message);
        EXPECT_FALSE(HasTemporary(dir));
        if (c.replaced) {
            // A GLB starts with "glTF", and a PNG signature has "PNG" at bytes 1 to 3.
            EXPECT_EQ(testing::ReadBytes(mesh).substr(0, 4), "glTF");
            EXPECT_EQ(testing::ReadBytes(map).substr(1, 3), "PNG");
        } else {
            EXPECT_EQ(testing::ReadBytes(mesh), "previous mesh");
            EXPECT_EQ(testing::ReadBytes(map), "previous map");
        }
        // The modes set before the run must survive, whether the files were replaced or not.
        EXPECT_EQ(ModeOf(mesh), 0600u);
        EXPECT_EQ(ModeOf(map), 0640u);
    }
}

// Every reader works on a stream: PGM and PNG on a piped stdin, raw samples
// from a FIFO, whose length shows only at its end.
TEST(GridmeshCommand, ReadsInputFromPipes) {
    const auto words = Samples(4099, 65536), bytes = Samples(37, 256);
    ScratchDir fixtures;
    testing::WriteGreyPng(fixtures.file("h.png"), 5, 4, 8, bytes);
    struct Case {
        std::string name;
        std::string data;
        std::string fifo;  // empty: on stdin
        std::vector<float> heights;
        int exitCode;
        std::string message;
    };
    // 20 samples of 16 bits: 40 bytes.
    const std::string raw = RawBytes(words);
    const std::vector<Case> cases = {
        {"binary PGM on stdin", PgmBytes(5, 4, 65535, words), "", Normalised(words, 65535), 0, ""},
        {"text PGM on stdin", PgmBytes(5, 4, 255, bytes, true), "", Normalised(bytes, 255), 0, ""},
        {"PNG on stdin", testing::ReadBytes(fixtures.file("h.png")), "", Normalised(bytes, 255), 0,
         ""},
        {"raw from a FIFO", raw, "h.r16", Normalised(words, 65535), 0, ""},
        {"raw from a FIFO, one byte short",
         raw.substr(1),
         "h.r16",
         {},
         1,
         "truncated: the data ends in row 3 of 4"},
        {"raw from a FIFO, one byte over",
         raw + "x",
         "h.r16",
         {},
         1,
         "--size 5x4 needs 40 bytes of 16-bit samples, the file has more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // /dev/stdin is passed as the INPUT path, so the reader gets a pipe rather than a regular
        // file.
        std::vector<std::string> args = {"/dev/stdin", "-o",      dir.file("out.glb"),
                                         "--scale",    "2,3,0.5", "-q"};
        ToolRun run;
        if (c.fifo.empty()) {
            int ends[2];
            // The whole fixture is written and the write end closed before the run, so the command
            // sees end of file after the data. The parent closes its read end afterwards.
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            EXPECT_TRUE(WriteString(ends[1], c.data)) << "the fixture fits the pipe's buffer";
            close(ends[1]);
            run = RunTool(args, {.input = ends[0]});
            close(ends[0]);
        } else {
            // The FIFO replaces /dev/stdin as the path, and --size follows it.
            args[0] = dir.file(c.fifo);
            args.insert(args.begin() + 1, {"--size", "5x4"});
            ASSERT_EQ(mkfifo(args[0].c_str(), 0600), 0);
            // If the command stops reading and exits, the test's write fails with EPIPE instead of
            // ending the test process.
            const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
            ToolProcess process = StartTool(args);
            const int fd = OpenFifoForWriting(args[0]);
            EXPECT_TRUE(WriteString(fd, c.data));
            if (fd >= 0) {
                close(fd);
            }
            run = WaitFor(process);
            std::signal(SIGPIPE, previousPipe);
        }
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        ExpectOneErrorLine(run, c.message);
        if (c.exitCode == 0) {
            ExpectGlbMatches(dir.file("out.glb"), LibraryMesh(kGrid, c.heights, kScale));
        }
    }
}

// The summary and the help are checked like any other output: a failed
// write is one error line and exit 1; a reader that has gone ends the
// command quietly (by SIGPIPE, or with exit 1 where that is ignored). The
// mesh file is whole in every case, the summary nowhere in it.
TEST(GridmeshCommand, StandardOutputFailuresAreReported) {
    ScratchDir inputs;
    const std::string pgm = inputs.file("h.pgm");
    WriteBytes(pgm, PgmBytes(5, 4, 255, Samples(37, 256)));
    const std::string reference = ReferenceObj(pgm);
    // Full: writes fail with ENOSPC. Closed: descriptor 1 is shut. BrokenPipe: a pipe whose read
    // end is gone.
    enum class Stdout { Full, Closed, BrokenPipe };
    const std::string kStdout = "cannot write to standard output: ";
    struct Case {
        std::string name;
        bool help;
        Stdout output;
        int ignoredSignal;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"summary to a full disk", false, Stdout::Full, 0, 1, kStdout + "No space left on device"},
        {"help to a full disk", true, Stdout::Full, 0, 1, kStdout + "No space left on device"},
        {"summary to a closed stdout", false, Stdout::Closed, 0, 1,
         kStdout + "Bad file descriptor"},
        {"summary into a pipe with no reader", false, Stdout::BrokenPipe, 0, 128 + SIGPIPE, ""},
        {"summary into a pipe with no reader, SIGPIPE ignored", false, Stdout::BrokenPipe, SIGPIPE,
         1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::vector<std::string> args =
            c.help ? std::vector<std::string>{"--help"}
                   : std::vector<std::string>{pgm, "-o", dir.file("out.obj")};
        // kClosed is the default and serves the Closed case.
        int output = kClosed;
        if (c.output == Stdout::Full) {
            // Every write to /dev/full fails with "No space left on device".
            output = open("/dev/full", O_WRONLY | O_CLOEXEC);
        }
        int ends[2] = {-1, -1};
        if (c.output == Stdout::BrokenPipe) {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            // With the read end closed, a write to the pipe gets SIGPIPE, or EPIPE when SIGPIPE is
            // ignored.
            close(ends[0]);
            output = ends[1];
        }
        // The other ChildSetup fields keep their defaults, so stdin is /dev/null.
        const ToolRun run = RunTool(args, {.output = output, .ignoredSignal = c.ignoredSignal});
        // The parent's copy of the descriptor is no longer needed once the child has ended.
        if (output >= 0) {
            close(output);
        }
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        ExpectOneErrorLine(run, c.message);
        if (!c.help) {
            // The mesh must equal a normal run's OBJ: complete, and with no summary text in it.
            EXPECT_EQ(testing::ReadBytes(dir.file("out.obj")), reference);
        }
    }
}

// ---- rasters read through GDAL ---------------------------------------------------

// A 6 x 5 UTM tile of 30 m cells rising 1 m per column east, stored as
// int16 with -32768 for nodata at sample (2, 2).
testing::RasterFixture UtmTile() {
    testing::RasterFixture tile{6,
                                5,
                                {testing::Plane(6, 5, 100, 1, 0)},
                                std::array<double, 6>{500000, 30, 0, 4000000, 0, -30},
                                "EPSG:32633",
                                -32768.0,
                                GDT_Int16,
                                "m"};
    // Sample 14 is column 2 of row 2 in a row six samples wide.
    tile.bands[0][14] = -32768;
    return tile;
}

// The mesh is scaled by the raster's 30 m cells in x and z and by --z-factor in height. The nodata
// sample is cut with its cells, and the raster's place is recorded in the asset's extras.
TEST(GridmeshCommand, GeoTiffMeshesAtTrueScaleWithNodataCutAndItsPlaceRecorded) {
    ScratchDir dir;
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", UtmTile());
    for (const float zFactor : {1.0f, 2.0f}) {
        SCOPED_TRACE(zFactor);
        const ToolRun run = RunTool({dir.file("dem.tif"), "-o", dir.file("dem.glb"), "--z-factor",
                                     std::to_string(zFactor), "-q"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const tinygltf::Model model = testing::LoadGlb(dir.file("dem.glb"));
        const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
        const std::vector<float> positions =
            testing::AccessorValues<float>(model, primitive.attributes.at("POSITION"));
        const std::vector<float> normals =
            testing::AccessorValues<float>(model, primitive.attributes.at("NORMAL"));
        // 30 samples minus the nodata one.
        ASSERT_EQ(positions.size(), 3u * 29u) << "the nodata sample is left out";
        // sample skips index 14, so i counts the file's vertices and sample their grid positions.
        for (size_t i = 0, sample = 0; i < 29; ++i, ++sample) {
            if (sample == 14) {
                ++sample;
            }
            const float x = float(sample % 6), z = float(sample / 6);
            EXPECT_EQ(positions[3 * i], 30.0f * x);
            EXPECT_EQ(positions[3 * i + 1], zFactor * (100.0f + x));
            EXPECT_EQ(positions[3 * i + 2], 30.0f * z);
            // The plane's normal everywhere, the hole's rim included: the
            // nodata height was filled before the normals were taken.
            EXPECT_GT(normals[3 * i + 1], 0.99f) << "sample " << sample;
        }
        EXPECT_EQ(model.accessors.at(0).minValues.at(1), zFactor * 100.0f);
        // The nodata sample is a corner of four of the 20 cells, leaving 16 cells with six indices
        // each.
        EXPECT_EQ(primitive.indices >= 0 ? model.accessors.at(size_t(primitive.indices)).count : 0u,
                  6u * 16u);

        const tinygltf::Value& geo = model.asset.extras.Get("georeference");
        ASSERT_TRUE(geo.IsObject());
        EXPECT_EQ(geo.Get("epsg").GetNumberAsInt(), 32633);
        // The origin is half a cell in from the raster's corner: 500000 + 15 east and 4000000 - 15
        // north.
        EXPECT_EQ(geo.Get("origin").Get(0).GetNumberAsDouble(), 500015.0);
        EXPECT_EQ(geo.Get("origin").Get(1).GetNumberAsDouble(), 3999985.0);
        EXPECT_EQ(geo.Get("cell_size").Get(0).GetNumberAsDouble(), 30.0);
        EXPECT_EQ(geo.Get("mesh_scale").Get(1).GetNumberAsDouble(), zFactor);
        EXPECT_EQ(geo.Get("vertical_unit").Get<std::string>(), "m");
        EXPECT_NE(geo.Get("crs_wkt").Get<std::string>().find("UTM zone 33N"), std::string::npos);
    }
}

TEST(GridmeshCommand, GeographicGridGetsMetresPerDegreeAtItsLatitude) {
    ScratchDir dir;
    testing::WriteRaster(dir.file("dem.asc"), "AAIGrid",
                         {5,
                          4,
                          {testing::Plane(5, 4, 10, 0, 0)},
                          std::array<double, 6>{6, 0.001, 0, 46, 0, -0.001},
                          "EPSG:4326"});
    const ToolRun run = RunTool({dir.file("dem.asc"), "-o", dir.file("dem.ply"), "-q"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const testing::PlyFile ply = testing::LoadPly(dir.file("dem.ply"));
    ASSERT_EQ(ply.vertexValues.size(), 8u * 20u);
    // The grid's centre row lies at 45.998 degrees north.
    const auto metres = MetresPerDegree(45.998, 6378137.0, 298.257223563);
    // Vertex 1 is one column east, 0.001 degrees of longitude. Vertex 5 starts the next row, 0.001
    // degrees of latitude south, and its third float is z.
    EXPECT_EQ(ply.vertexValues[8 * 1], float(0.001 * metres[0]));
    EXPECT_EQ(ply.vertexValues[8 * 5 + 2], float(0.001 * metres[1]));
    EXPECT_EQ(ply.vertexValues[1], 10.0f);
}

// Faults in the raster exit with 1 and misused options with 2. Either way there is one error line,
// plus the --help pointer for usage errors, and no output file.
TEST(GridmeshCommand, RasterFaultsAndMisusedOptionsGiveOneLine) {
    ScratchDir dir;
    testing::WriteRaster(dir.file("dem.tif"), "GTiff", UtmTile());
    const std::string whole = testing::ReadBytes(dir.file("dem.tif"));
    // A third of a GeoTIFF, which GDAL fails to read.
    WriteBytes(dir.file("cut.tif"), whole.substr(0, whole.size() / 3));
    testing::WriteGreyPng(dir.file("h.png"), 5, 4, 8, Samples(37, 256));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{dir.file("cut.tif"), "-o", dir.file("out.glb")}, 1, "cut.tif"},
        {{dir.file("dem.tif"), "--window", "4,0,4,4", "-o", dir.file("out.glb")},
         1,
         "is not inside the 6x5 raster"},
        {{dir.file("dem.tif"), "--band", "2", "-o", dir.file("out.glb")}, 1, "there is no band 2"},
        {{dir.file("h.png"), "--window", "0,0,2,2", "-o", dir.file("out.glb")},
         2,
         "apply to rasters read through GDAL"},
        {{dir.file("dem.tif"), "--bounds", "5,0,1,1", "-o", dir.file("out.glb")},
         2,
         "MINX,MINY,MAXX,MAXY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.at(1));
        const ToolRun run = RunTool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_EQ(run.err.rfind("gridmesh: error: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.exitCode == 2 ? 2 : 1)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.glb")));
    }
}

// Band 1 of any raster GDAL reads (the PNGs and GeoTIFFs below), as bytes.
std::vector<uint8_t> ReadGreyRaster(const std::string& path, int& width, int& depth) {
    // Any raster GDAL can open, with band 1 read and converted to bytes by RasterIO.
    GDALDataset* dataset = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
    if (!dataset) {
        throw std::runtime_error("cannot open " + path);
    }
    width = dataset->GetRasterXSize();
    depth = dataset->GetRasterYSize();
    std::vector<uint8_t> pixels(size_t(width) * size_t(depth));
    const CPLErr result = dataset->GetRasterBand(1)->RasterIO(
        GF_Read, 0, 0, width, depth, pixels.data(), width, depth, GDT_Byte, 0, 0, nullptr);
    // The dataset is closed before the result is checked, so it is closed on both paths.
    GDALClose(dataset);
    if (result != CE_None) {
        throw std::runtime_error("cannot read " + path);
    }
    return pixels;
}

// Uses the shell's command -v to check whether gdaldem is on the PATH.
bool HasGdaldem() { return std::system("command -v gdaldem >/dev/null 2>&1") == 0; }

TEST(GridmeshCommand, HillshadeAgreesWithGdaldemOnInteriorPixels) {
    if (!HasGdaldem()) {
        GTEST_SKIP() << "gdaldem (Debian gdal-bin) is not installed";
    }
    ScratchDir dir;
    // Rolling hills on 25 m cells: slopes facing every way, some in shadow.
    testing::RasterFixture hills{
        24, 20, {{}}, std::array<double, 6>{400000, 25, 0, 5000000, 0, -25}, "EPSG:32632"};
    for (int z = 0; z < hills.depth; ++z) {
        for (int x = 0; x < hills.width; ++x) {
            hills.bands[0].push_back(
                float(300.0 + 120.0 * std::sin(x * 0.45) * std::cos(z * 0.35) + 7.0 * x));
        }
    }
    testing::WriteRaster(dir.file("hills.tif"), "GTiff", hills);
    struct Case {
        std::string sun, zFactor;
    };
    for (const Case& c : {Case{"315,45", "1"}, Case{"120,20", "1"}, Case{"200,60", "3"}}) {
        SCOPED_TRACE(c.sun + " z " + c.zFactor);
        const ToolRun run =
            RunTool({dir.file("hills.tif"), "-o", dir.file("hills.glb"), "--hillshade",
                     dir.file("shade.png"), "--sun", c.sun, "--z-factor", c.zFactor, "-q"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto comma = c.sun.find(',');
        // --sun takes "AZIMUTH,ALTITUDE", passed to gdaldem as -az and -alt, with the same z
        // factor.
        const std::string command = "gdaldem hillshade -q -az " + c.sun.substr(0, comma) +
                                    " -alt " + c.sun.substr(comma + 1) + " -z " + c.zFactor + " " +
                                    dir.file("hills.tif") + " " + dir.file("reference.tif");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        int width = 0, depth = 0, referenceWidth = 0, referenceDepth = 0;
        const std::vector<uint8_t> ours = ReadGreyRaster(dir.file("shade.png"), width, depth);
        const std::vector<uint8_t> reference =
            ReadGreyRaster(dir.file("reference.tif"), referenceWidth, referenceDepth);
        ASSERT_EQ(width, hills.width);
        ASSERT_EQ(depth, hills.depth);
        ASSERT_EQ(referenceWidth, width);
        int darkest = 255, brightest = 0;
        // Edge pixels are skipped because gdaldem does not compute them unless given
        // -compute_edges.
        for (int z = 1; z + 1 < depth; ++z) {
            for (int x = 1; x + 1 < width; ++x) {
                const size_t i = size_t(z) * size_t(width) + size_t(x);
                // Differences of at most one grey level are allowed per pixel.
                EXPECT_LE(std::abs(int(ours[i]) - int(reference[i])), 1)
                    << "pixel (" << x << ", " << z << ")";
                darkest = std::min<int>(darkest, ours[i]);
                brightest = std::max<int>(brightest, ours[i]);
            }
        }
        EXPECT_GT(brightest - darkest, 100) << "the fixture lights slopes very differently";
    }
}

// ---- an independent validator --------------------------------------------------

TEST(GridmeshCommand, GlbPassesTheGltfValidator) {
    // Empty strings mean node or the gltf-validator module was not found, and the test is skipped.
    const std::string node = testing::NodeProgram();
    const std::string modules = testing::NodeModulesWith({"gltf-validator"});
    if (node.empty()) {
        GTEST_SKIP() << "node not found: no glTF validation";
    }
    if (modules.empty()) {
        GTEST_SKIP() << "gltf-validator not installed (npm install --prefix build/npm "
                        "gltf-validator, or set "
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
        {dir.file(small.name), "--holes-below", "0.3", "-o", dir.file("solid.glb"), "--base", "2",
         "-q"},
        {"-o", dir.file("compressed.glb"), "--max-error", "0.5", "--compress", "-q"},
        // A height step finer than the x and z one: an uneven node scale.
        {"-o", dir.file("fine.glb"), "--max-error", "0.01", "--compress", "-q"},
    };
    for (const auto& args : runs) {
        ASSERT_EQ(RunTool(args).exitCode, 0);
    }
    for (const char* glb : {"small.glb", "terrain.glb", "simplified.glb", "solid.glb",
                            "compressed.glb", "fine.glb"}) {
        SCOPED_TRACE(glb);
        const std::string command = "'" + node + "' '" GRIDMESH_VALIDATOR_SCRIPT "' '" +
                                    dir.file(glb) + "' '" + modules + "' > '" +
                                    dir.file("report.txt") + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        const std::string report = testing::ReadBytes(dir.file("report.txt"));
        // The validator script exits with 3 to ask for a skip; its report says why.
        if (WEXITSTATUS(status) == 3) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << report;
        // The report must show no errors and no warnings.
        EXPECT_NE(report.find("errors 0, warnings 0"), std::string::npos) << report;
    }
}

}  // namespace
}  // namespace gridmesh::tool
