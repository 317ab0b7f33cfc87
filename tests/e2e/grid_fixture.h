// Host-owned arrays of one grid and a job record whose views cover them
// whole, with a live version word per array.
#pragma once

#include <cstdint>
#include <vector>

#include "boundary/job_abi.h"

namespace gridmesh::e2e {

// Holds the host-side arrays of a width-by-depth grid. It has width*depth samples and
// (width-1)*(depth-1) cells, so a 6x4 grid gives 24 samples and 15 cells. Flags start at 1 (bit 0
// set), and triangles hold six entries per cell, starting at -1 so that entries the library never
// wrote stay visible.
struct GridArrays {
    GridArrays(int32_t width, int32_t depth)
        : width(width),
          depth(depth),
          heights(static_cast<size_t>(width) * depth),
          flags(static_cast<size_t>(width - 1) * (depth - 1), 1),
          vertices(heights.size()),
          uvs(heights.size()),
          normals(heights.size()),
          triangles(flags.size() * 6, -1) {}

    // Tags 0 to 5 follow the field order heights, flags, vertices, uvs, normals, triangles; each
    // tag also picks that view's word in versions.
    GridMeshJob Job(float3 scale = {1.0f, 1.0f, 1.0f}) {
        GridMeshJob job{};
        job.heights = View(heights.data(), heights.size(), 0);
        job.quadFlags = View(flags.data(), flags.size(), 1);
        job.width = width;
        job.depth = depth;
        job.scale = scale;
        job.vertices = View(vertices.data(), vertices.size(), 2);
        job.uvs = View(uvs.data(), uvs.size(), 3);
        job.normals = View(normals.data(), normals.size(), 4);
        job.triangles = View(triangles.data(), triangles.size(), 5);
        return job;
    }

    // Covers the whole array as [0, length-1], so an empty array gets maxIndex -1. The handle
    // expects version 8 and points at the live word versions[tag].
    ArrayView View(void* data, size_t length, int32_t tag) {
        ArrayView view{};
        view.data = data;
        view.length = static_cast<int32_t>(length);
        view.minIndex = 0;
        view.maxIndex = static_cast<int32_t>(length) - 1;
        view.safety = SafetyHandle{&versions[tag], 8, tag};
        return view;
    }

    int32_t width;
    int32_t depth;
    // All start equal to the handles' version 8; a test changes one word to make that view's check
    // differ.
    uint32_t versions[6] = {8, 8, 8, 8, 8, 8};
    std::vector<float> heights;
    std::vector<uint8_t> flags;
    std::vector<float3> vertices;
    std::vector<float2> uvs;
    std::vector<float3> normals;
    std::vector<int32_t> triangles;
};

}  // namespace gridmesh::e2e
