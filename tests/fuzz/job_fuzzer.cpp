// Fuzzes the whole job through the static core: any width and depth (zero
// and negative included), scale bits, view bounds, live versions and ranges.
// The host keeps every view's bounds inside its array, as it must; under
// that rule no input may touch memory outside the arrays, overflow a signed
// integer, divide by zero, or fail with anything but the library's own
// out-of-range report. Built as a libFuzzer target with clang, and as a
// deterministic replay of many generated inputs for every build.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/exports.h"
#include "fuzz_input.h"
#include "mesh/grid_mesh_job.h"

namespace {

using namespace gridmesh;

constexpr int32_t kSamples = 96;
constexpr int32_t kCells = 96;

using fuzz::Reader;

struct Abort {
    std::string type;
};

struct Ranges {
    int32_t pairs[8][2];
    int count;
    int next;
};

void NativeAbort(const char* type, const char* message) {
    if (std::strlen(message) == 0) {
        std::abort();
    }
    throw Abort{type};
}
uint8_t GetRange(void* data, int32_t, int32_t* begin, int32_t* end) {
    auto* ranges = static_cast<Ranges*>(data);
    if (ranges->next == ranges->count) {
        return 0;
    }
    *begin = ranges->pairs[ranges->next][0];
    *end = ranges->pairs[ranges->next][1];
    ++ranges->next;
    return 1;
}
void Patch(void*, GridMeshJob*, int32_t, int32_t) {}
void Check(void*) {}

void* Resolve(const char* name) {
    const std::string n = name;
    if (n == "native_abort") {
        return reinterpret_cast<void*>(&NativeAbort);
    }
    if (n.ends_with("GetWorkStealingRange")) {
        return reinterpret_cast<void*>(&GetRange);
    }
    if (n.ends_with("PatchViewBounds")) {
        return reinterpret_cast<void*>(&Patch);
    }
    return reinterpret_cast<void*>(&Check);
}

// Bounds inside [0, length - 1], or an empty view (min > max).
void SetBounds(ArrayView& view, Reader& in) {
    const int32_t length = view.length;
    const int32_t a = static_cast<int32_t>(in.Take<uint16_t>() % (length + 1));
    const int32_t b = static_cast<int32_t>(in.Take<uint16_t>() % (length + 1));
    view.minIndex = a < length ? a : length - 1;
    view.maxIndex = b - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = (GridMeshInitialize(&Resolve), true);
    (void)initialised;
    Reader in{data, size};

    std::vector<float> heights(kSamples);
    std::vector<uint8_t> flags(kCells);
    std::vector<float3> vertices(kSamples), normals(kSamples);
    std::vector<float2> uvs(kSamples);
    std::vector<int32_t> triangles(6 * kCells);
    uint32_t versions[6];

    for (float& h : heights) {
        h = static_cast<float>(in.Take<int8_t>()) * 0.25f;
    }
    for (uint8_t& f : flags) {
        f = in.Take<uint8_t>();
    }

    GridMeshJob job{};
    auto view = [&](ArrayView& v, void* p, int32_t length, int tag) {
        v.data = p;
        v.length = length;
        versions[tag] = in.Take<uint8_t>() & 0x1F;
        v.safety = SafetyHandle{&versions[tag], 8, tag};
        SetBounds(v, in);
    };
    view(job.heights, heights.data(), kSamples, 0);
    view(job.quadFlags, flags.data(), kCells, 1);
    view(job.vertices, vertices.data(), kSamples, 2);
    view(job.uvs, uvs.data(), kSamples, 3);
    view(job.normals, normals.data(), kSamples, 4);
    view(job.triangles, triangles.data(), 6 * kCells, 5);
    job.width = in.Take<int32_t>();
    job.depth = in.Take<int32_t>();
    job.scale = in.Take<float3>();

    // Ranges anywhere in int32, at most 64 indices each.
    Ranges ranges{};
    ranges.count = in.Take<uint8_t>() % 8;
    for (int r = 0; r < ranges.count; ++r) {
        const int32_t begin = in.Take<int32_t>();
        const int32_t span = static_cast<int32_t>(in.Take<uint8_t>() % 80) - 16;
        ranges.pairs[r][0] = begin;
        ranges.pairs[r][1] =
            static_cast<int32_t>(static_cast<uint32_t>(begin) + static_cast<uint32_t>(span));
    }
    try {
        GridMeshExecute(&job, nullptr, &ranges, &ranges, 0);
    } catch (const Abort& abort) {
        if (abort.type != "System.IndexOutOfRangeException") {
            std::abort();
        }
    }
    return 0;
}

#ifndef GRIDMESH_LIBFUZZER
// Replays generated inputs so every build exercises the fuzz target.
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
    fuzz::ReplayGenerated(
        runs, 512, 0x9E3779B97F4A7C15ull,
        [](int run, std::vector<uint8_t>& input) {
            // Small grids now and then, so whole meshes run, not only failures.
            if (run % 3 == 0) {
                const int32_t width = run % 11 - 1, depth = run % 7 - 1;
                constexpr size_t kWidthOffset =
                    kSamples + kCells + 6 * 5;  // after arrays and views
                std::memcpy(&input[kWidthOffset], &width, 4);
                std::memcpy(&input[kWidthOffset + 4], &depth, 4);
            }
        },
        LLVMFuzzerTestOneInput);
    return 0;
}
#endif
