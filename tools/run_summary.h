// The line a single run ends with:
//   gridmesh: 263169 samples (513x513), 524288 triangles; read 0.010 s, mesh ...
#pragma once

#include <cstdio>

#include "tools/options.h"
#include "tools/pipeline.h"

namespace gridmesh::tool {

void PrintSummary(const WindowRecord& record, const Options& options, std::FILE* stream);

}  // namespace gridmesh::tool
