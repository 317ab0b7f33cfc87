// The arrays of one grid as the host keeps them, and the job record it issues
// over them. Internal to the host; tests include it to reach the record.
#pragma once

#include <array>
#include <cstdint>

#include "boundary/job_abi.h"
#include "host/gridmesh_host.h"
#include "host/zeroed_array.h"

namespace gridmesh::host {

inline constexpr int kArrayCount = 6;

// The view's name in the job record, used in the check services' messages.
const char* ArrayName(ArrayId array);

// One host array's safety state. The live word is shared with the library
// (it reads it at every access) and is only touched through atomics.
struct ArrayState {
    void* data = nullptr;
    int32_t length = 0;
    alignas(4) uint32_t liveWord = 0;
    ViewBounds bounds = ViewBounds::Whole;
    bool alwaysAskHost = false;  // issue views whose every access calls the check
};

struct GridMesh::Impl {
    int32_t width = 0;
    int32_t depth = 0;
    Float3 scale{};
    ZeroedArray<float> heights;
    ZeroedArray<uint8_t> quadFlags;
    ZeroedArray<Float3> vertices;
    ZeroedArray<Float2> uvs;
    ZeroedArray<Float3> normals;
    ZeroedArray<int32_t> triangles;
    std::array<ArrayState, kArrayCount> arrays;
    bool outputsWritten = false;  // a run has faulted the output pages in

    Impl(int32_t width, int32_t depth, Float3 scale);

    ArrayState& state(ArrayId array) { return arrays[static_cast<int>(array)]; }

    uint32_t LoadLiveWord(ArrayId array);
    // The record a run starts from: whole-array bounds, views issued under
    // the arrays' current versions.
    GridMeshJob IssueJobRecord();
    // The bounds policy of each view, indexed by ArrayId.
    std::array<ViewBounds, kArrayCount> BoundsPolicy() const;
};

// The record's view of each array, indexed by ArrayId.
ArrayView& ViewOf(GridMeshJob& record, ArrayId array);

}  // namespace gridmesh::host
