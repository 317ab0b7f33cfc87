// Differential fuzzing of the row kernels against the per-access step.
//
// The input chooses a small grid, the heights' and scale's bits, the flag
// bytes, every view's bounds, version and live word, the ranges, whether the
// host's patch narrows the output views to each range, which views' host
// checks raise, whether the host breaks its contract by laying the normals
// over the vertices, whether the kernels stream their outputs, how far
// past a 64-byte boundary every array starts (outputs also at addresses that
// are no multiple of 4), and whether a host check that returns changes the
// grid's width, depth and scale. The job then runs once
// through the per-access step and once with every kernel the CPU supports,
// each time on fresh arrays with guard bytes on both sides. Any difference
// in a written byte (a NaN matches any NaN), in the report, or in the host
// calls, or a written guard byte, aborts.
// Built as a libFuzzer target with clang, and as a deterministic replay of
// generated inputs in every build.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/host_services.h"
#include "boundary/range_driver.h"
#include "fuzz_input.h"
#include "mesh/grid_mesh_job.h"
#include "mesh/instruction_sets.h"
#include "mesh/row_kernel_choice.h"
#include "mesh/run_range.h"
#include "mesh/streamed_rows.h"

namespace {

using namespace gridmesh;

constexpr int32_t kMaxSide = 40;
constexpr size_t kGuardWords = 8;
constexpr uint8_t kGuardByte = 0xCD;

// Mostly narrow grids; the top sixteen values give rows around a streamed
// chunk's length, whose copies then cross a chunk's edge.
int32_t WidthFrom(uint8_t choice) {
    constexpr uint8_t kWide = 240;
    if (choice < kWide) {
        return 1 + choice % kMaxSide;
    }
    return kStreamedChunkSamples - 8 + 2 * (choice - kWide);
}

using fuzz::Reader;

// What the host saw during one run.
struct HostLog {
    std::vector<std::string> calls;
    uint8_t refusingTags = 0;  // bit t: the check of the view tagged t raises
    bool narrowOutputs = false;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    size_t nextRange = 0;
    bool reshapeAtCheck = false;  // the first check that returns reshapes the grid
    int32_t newWidth = 0, newDepth = 0;
    float3 newScale{};
};
HostLog* gLog = nullptr;
GridMeshJob* gJob = nullptr;

struct Raised {};

void NativeAbort(const char* type, const char* message) {
    gLog->calls.push_back(std::string("abort ") + type + ": " + message);
    throw Raised{};
}
void Check(bool write, void* copy) {
    SafetyHandle handle;
    std::memcpy(&handle, copy, sizeof handle);
    gLog->calls.push_back(std::string(write ? "write " : "read ") + std::to_string(handle.tag) +
                          " v" + std::to_string(handle.version));
    if ((gLog->refusingTags >> handle.tag) & 1u) {
        throw Raised{};
    }
    if (gLog->reshapeAtCheck) {
        gLog->reshapeAtCheck = false;
        gJob->width = gLog->newWidth;
        gJob->depth = gLog->newDepth;
        gJob->scale = gLog->newScale;
    }
}
void CheckRead(void* copy) { Check(false, copy); }
void CheckWrite(void* copy) { Check(true, copy); }
uint8_t GetRange(void*, int32_t, int32_t* begin, int32_t* end) {
    if (gLog->nextRange == gLog->ranges.size()) {
        return 0;
    }
    *begin = gLog->ranges[gLog->nextRange].first;
    *end = gLog->ranges[gLog->nextRange].second;
    ++gLog->nextRange;
    return 1;
}
void Patch(void*, GridMeshJob* job, int32_t begin, int32_t count) {
    gLog->calls.push_back("patch " + std::to_string(begin) + " " + std::to_string(count));
    if (gLog->narrowOutputs && count > 0) {
        for (ArrayView* view : {&job->vertices, &job->uvs, &job->normals}) {
            view->minIndex = begin < view->length ? begin : view->length - 1;
            view->maxIndex =
                begin + count - 1 < view->length ? begin + count - 1 : view->length - 1;
        }
    }
}

// Everything one run is built from.
struct Case {
    int32_t width, depth;
    float3 scale;
    std::vector<float> heights;
    std::vector<uint8_t> flags;
    int32_t bounds[6][2];
    int32_t versions[6];
    uint32_t live[6];
    bool normalsOverVertices;
    bool stream;
    size_t offsetWords;
    size_t outputOffsetBytes;  // added to the outputs' offset
    HostLog host;
};

// One array with at least kGuardWords guard words on both sides, starting
// `offsetBytes` bytes past a 64-byte boundary.
struct Guarded {
    std::vector<uint8_t> bytes;
    size_t begin;  // the array's first byte
    size_t count;  // the array's 4-byte words
    Guarded(size_t size, size_t offsetBytes)
        : bytes(4 * (2 * kGuardWords + 32) + size + 3, kGuardByte), count((size + 3) / 4) {
        const auto address = reinterpret_cast<uintptr_t>(bytes.data() + 4 * kGuardWords);
        begin = 4 * kGuardWords + (64 - address % 64) % 64 + offsetBytes;
    }
    void* data() { return bytes.data() + begin; }
    uint32_t Word(size_t k) const {
        uint32_t word;
        std::memcpy(&word, bytes.data() + begin + 4 * k, 4);
        return word;
    }
};

struct RunResult {
    std::vector<Guarded> arrays;
    std::vector<std::string> calls;
};

RunResult Run(const Case& c, bool perAccess, InstructionSet set) {
    const int32_t samples = c.width * c.depth;
    const int32_t cells = c.width > 1 && c.depth > 1 ? (c.width - 1) * (c.depth - 1) : 0;
    const int32_t lengths[6] = {samples, cells, samples, samples, samples, 6 * cells};
    const size_t sizes[6] = {4, 1, 12, 8, 12, 4};
    RunResult result;
    for (int v = 0; v < 6; ++v) {
        const bool output = v >= 2;
        result.arrays.emplace_back(static_cast<size_t>(lengths[v]) * sizes[v],
                                   4 * c.offsetWords + (output ? c.outputOffsetBytes : 0));
    }
    std::copy(c.heights.begin(), c.heights.end(), static_cast<float*>(result.arrays[0].data()));
    std::copy(c.flags.begin(), c.flags.end(), static_cast<uint8_t*>(result.arrays[1].data()));

    uint32_t live[6];
    std::memcpy(live, c.live, sizeof live);
    GridMeshJob job{};
    ArrayView* views[6] = {&job.heights, &job.quadFlags, &job.vertices,
                           &job.uvs,     &job.normals,   &job.triangles};
    for (int v = 0; v < 6; ++v) {
        *views[v] = ArrayView{result.arrays[v].data(),
                              lengths[v],
                              c.bounds[v][0],
                              c.bounds[v][1],
                              0,
                              SafetyHandle{&live[v], c.versions[v], v},
                              {}};
    }
    if (c.normalsOverVertices) {
        job.normals.data = job.vertices.data;
    }
    job.width = c.width;
    job.depth = c.depth;
    job.scale = c.scale;

    HostLog log = c.host;
    gLog = &log;
    gJob = &job;
    try {
        if (perAccess) {
            DriveRanges(&job, nullptr, nullptr, 0,
                        [](const GridMeshJob* record, int32_t i) { VertexStep(record, i); });
        } else {
            UseInstructionSet(set);
            StreamOutputsAbove(c.stream ? 0 : UINT64_MAX);
            DriveRangeSpans(&job, nullptr, nullptr, 0,
                            [](const GridMeshJob* record, int32_t begin, int32_t end) {
                                RunRange(record, begin, end);
                            });
        }
    } catch (const Raised&) {
    }
    gLog = nullptr;
    gJob = nullptr;
    result.calls = log.calls;
    return result;
}

bool SameWord(uint32_t a, uint32_t b, bool floats) {
    if (a == b) {
        return true;
    }
    float fa, fb;
    std::memcpy(&fa, &a, 4);
    std::memcpy(&fb, &b, 4);
    return floats && std::isnan(fa) && std::isnan(fb);
}

// Bytes outside the array's words still hold the guard.
bool GuardsHold(const Guarded& array) {
    for (size_t k = 0; k < array.bytes.size(); ++k) {
        if ((k < array.begin || k >= array.begin + 4 * array.count) &&
            array.bytes[k] != kGuardByte) {
            std::fprintf(stderr, "guard byte %td written\n",
                         static_cast<ptrdiff_t>(k) - static_cast<ptrdiff_t>(array.begin));
            return false;
        }
    }
    return true;
}

void ExpectSame(const RunResult& want, const RunResult& got, InstructionSet set) {
    bool same = want.calls == got.calls;
    for (int v = 0; v < 6 && same; ++v) {
        const bool floats = v == 0 || v == 2 || v == 3 || v == 4;
        const Guarded& w = want.arrays[v];
        const Guarded& g = got.arrays[v];
        for (size_t k = 0; k < w.count && same; ++k) {
            same = SameWord(w.Word(k), g.Word(k), floats);
            if (!same) {
                std::fprintf(stderr, "array %d word %zu: want 0x%08x, got 0x%08x\n", v, k,
                             w.Word(k), g.Word(k));
            }
        }
        same = same && GuardsHold(w) && GuardsHold(g);
    }
    if (!same) {
        std::fprintf(stderr, "kernel %d differs from the per-access step (%zu vs %zu host calls)\n",
                     static_cast<int>(set), want.calls.size(), got.calls.size());
        std::abort();
    }
}

// Input layout: the grid and the host's choices first, at fixed offsets (so
// the replay can make some inputs run clean), then heights and flags.
constexpr size_t kChoicesOffset = 14;  // after width, depth and scale
[[maybe_unused]] constexpr size_t kViewsOffset = kChoicesOffset + 5;
[[maybe_unused]] constexpr size_t kViewBytes = 6;  // two bounds, a version, a live word

Case ReadCase(Reader& in) {
    Case c{};
    c.width = WidthFrom(in.Take<uint8_t>());
    c.depth = 1 + in.Take<uint8_t>() % kMaxSide;
    c.scale = in.Take<float3>();
    const uint8_t narrowed = in.Take<uint8_t>();     // bit v: view v gets the chosen bounds
    const uint8_t reversioned = in.Take<uint8_t>();  // bit v: view v gets the chosen version
    const uint8_t options = in.Take<uint8_t>();
    c.host.refusingTags = in.Take<uint8_t>() & 0x3F;
    const int rangeCount = 1 + in.Take<uint8_t>() % 6;
    c.host.narrowOutputs = (options & 1u) != 0;
    c.normalsOverVertices = (options & 6u) == 6u;
    c.stream = (options & 8u) != 0;
    c.offsetWords = options >> 4;

    const int32_t samples = c.width * c.depth;
    const int32_t cells = c.width > 1 && c.depth > 1 ? (c.width - 1) * (c.depth - 1) : 0;
    const int32_t lengths[6] = {samples, cells, samples, samples, samples, 6 * cells};
    for (int v = 0; v < 6; ++v) {
        const int32_t span = lengths[v] + 1;
        const int32_t low = static_cast<int32_t>(in.Take<uint16_t>() % span);
        const int32_t high = static_cast<int32_t>(in.Take<uint16_t>() % span) - 1;
        const bool narrow = ((narrowed >> v) & 1u) != 0;
        c.bounds[v][0] = narrow ? low : 0;
        c.bounds[v][1] = narrow ? high : lengths[v] - 1;
        const int32_t version = in.Take<uint8_t>() & 0x0F;
        c.versions[v] = ((reversioned >> v) & 1u) != 0 ? version : 8;
        c.live[v] = 8 | (in.Take<uint8_t>() & 0x07);  // bits 0-2 test the masks
    }
    for (int r = 0; r < 6; ++r) {
        const int32_t begin = static_cast<int32_t>(in.Take<uint16_t>() % (samples + 8)) - 4;
        const int32_t length = static_cast<int32_t>(in.Take<uint16_t>() % (samples + 8)) - 2;
        if (r < rangeCount) {
            c.host.ranges.push_back({begin, begin + length});
        }
    }
    // Mostly ordinary heights, with any bit pattern now and then.
    for (int32_t k = 0; k < samples; ++k) {
        const uint8_t kind = in.Take<uint8_t>();
        c.heights.push_back(kind < 224 ? static_cast<float>(kind) * 0.125f - 8.0f
                                       : in.Take<float>());
    }
    for (int32_t k = 0; k < cells; ++k) {
        c.flags.push_back(in.Take<uint8_t>());
    }
    // Last, so that older inputs keep their meaning: outputs' byte offset
    // and the host check's reshape, no larger than the arrays.
    const uint8_t extra = in.Take<uint8_t>();
    c.outputOffsetBytes = extra & 3u;
    c.host.reshapeAtCheck = (extra & 4u) != 0;
    c.host.newWidth = 1 + in.Take<uint8_t>() % c.width;
    c.host.newDepth = 1 + in.Take<uint8_t>() % c.depth;
    c.host.newScale = in.Take<float3>();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const HostFunctionTable table{&CheckRead, &CheckWrite, &GetRange, &Patch, &NativeAbort};
    gHostFunctions = table;
    Reader in{data, size};
    const Case c = ReadCase(in);
    const RunResult want = Run(c, true, InstructionSet::kScalar);
    for (int set = 0; set <= static_cast<int>(DetectInstructionSet()); ++set) {
        const auto chosen = static_cast<InstructionSet>(set);
        ExpectSame(want, Run(c, false, chosen), chosen);
    }
    return 0;
}

#ifndef GRIDMESH_LIBFUZZER
// Replays generated inputs so every build runs the comparison. Every other
// input keeps all views whole and all versions matching, so whole grids run
// through the kernels, not only failures.
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3000;
    fuzz::ReplayGenerated(
        runs, 4096, 0x2545F4914F6CDD1Dull,
        [](int run, std::vector<uint8_t>& input) {
            if (run % 2 == 0) {
                // A clean run: ordinary scale, whole views, matching versions.
                const float3 scale{1.0f + static_cast<float>(run % 5), 0.5f, -2.0f};
                std::memcpy(&input[2], &scale, sizeof scale);
                input[kChoicesOffset] = 0;
                input[kChoicesOffset + 1] = 0;
                input[kChoicesOffset + 2] &= ~6u;  // the normals apart from the vertices
                for (size_t v = 0; v < 6; ++v) {
                    input[kViewsOffset + v * kViewBytes + 5] = 0;
                }
            }
        },
        LLVMFuzzerTestOneInput);
    std::printf("%d inputs, per-access step and every kernel agree\n", runs);
    return 0;
}
#endif
