// Binary little-endian PLY, streamed from the host's arrays.
#pragma once

#include <cstdint>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

// Per vertex x y z nx ny nz s t (floats), then triangles as a uchar count
// and three int vertex indices.
int64_t WritePly(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
