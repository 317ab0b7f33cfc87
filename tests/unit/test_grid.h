// A GridMeshJob record over arrays owned by the test.
//
// Every view starts unrestricted (0 .. length-1) with version 0 against one
// live word holding 0, so all tests pass. Each view has its own tag, so a
// handle copy handed to a host check tells which view it came from. Output
// arrays are filled with the byte kUntouched, so an element the library did
// not write is recognisable.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "instruction_sets.h"
#include "mesh/grid_mesh_job.h"
#include "mesh/run_range.h"
#include "test_host.h"

namespace gridmesh::test {

enum ViewTag : int32_t {
    kHeightsTag = 101,
    kQuadFlagsTag = 102,
    kVerticesTag = 103,
    kUvsTag = 104,
    kNormalsTag = 105,
    kTrianglesTag = 106,
};

inline constexpr uint8_t kUntouched = 0xCD;

template <typename T>
bool IsUntouched(const T& element) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&element);
    for (size_t k = 0; k < sizeof(T); ++k) {
        if (bytes[k] != kUntouched) {
            return false;
        }
    }
    return true;
}

class TestGrid {
public:
    TestGrid(int32_t width, int32_t depth, float3 scale = {1.0f, 1.0f, 1.0f})
        : samples_(width * depth),
          cells_(width > 1 && depth > 1 ? (width - 1) * (depth - 1) : 0),
          heights(samples_, 0.0f),
          flags(cells_, 1),
          vertices(samples_),
          uvs(samples_),
          normals(samples_),
          triangles(6 * cells_) {
        MarkUntouched(vertices);
        MarkUntouched(uvs);
        MarkUntouched(normals);
        MarkUntouched(triangles);

        job.heights = FullView(heights.data(), samples_, kHeightsTag);
        job.quadFlags = FullView(flags.data(), cells_, kQuadFlagsTag);
        job.width = width;
        job.depth = depth;
        job.scale = scale;
        job.vertices = FullView(vertices.data(), samples_, kVerticesTag);
        job.uvs = FullView(uvs.data(), samples_, kUvsTag);
        job.normals = FullView(normals.data(), samples_, kNormalsTag);
        job.triangles = FullView(triangles.data(), 6 * cells_, kTrianglesTag);
    }
    TestGrid(const TestGrid&) = delete;
    TestGrid& operator=(const TestGrid&) = delete;

    // Runs the vertex step for indices [begin, end).
    void Run(int32_t begin, int32_t end) {
        for (int32_t i = begin; i < end; ++i) {
            VertexStep(&job, i);
        }
    }
    void RunAll() { Run(0, samples_); }

    // Runs indices [begin, end) as one range through the row kernels of
    // `set` (proven blocks, per-access steps where a proof fails), streaming
    // the blocks' outputs when asked.
    void RunWith(InstructionSet set, int32_t begin, int32_t end, bool stream = false) {
        const ForcedSet forced(set, stream);
        RunRange(&job, begin, end);
    }

    // Makes every safety test of every view fail (version 4 has bit 2 set,
    // which both masks clear from the live word).
    void BreakAllVersions() {
        for (ArrayView* view : {&job.heights, &job.quadFlags, &job.vertices, &job.uvs, &job.normals,
                                &job.triangles}) {
            view->safety.version = 4;
        }
    }

    uint32_t liveVersion = 0;

private:
    int32_t samples_;
    int32_t cells_;

    template <typename T>
    static void MarkUntouched(std::vector<T>& elements) {
        if (!elements.empty()) {
            std::memset(elements.data(), kUntouched, elements.size() * sizeof(T));
        }
    }

    ArrayView FullView(void* data, int32_t length, int32_t tag) {
        return MakeView(data, length, 0, length - 1, &liveVersion, 0, tag);
    }

public:
    std::vector<float> heights;
    std::vector<uint8_t> flags;
    std::vector<float3> vertices;
    std::vector<float2> uvs;
    std::vector<float3> normals;
    std::vector<int32_t> triangles;
    GridMeshJob job{};
};

}  // namespace gridmesh::test
