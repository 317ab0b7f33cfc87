// Wavefront OBJ, formatted in blocks from the host's arrays.
#pragma once

#include <cstdint>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

// v, vt, vn lines per vertex, then "f a/a/a b/b/b c/c/c".
int64_t WriteObj(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
