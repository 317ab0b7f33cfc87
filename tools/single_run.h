// A single run of the gridmesh command: the whole raster as the one window
// of the pipeline (pipeline.h), into the files the options name.
#pragma once

#include "tools/options.h"

namespace gridmesh::tool {

// Checks that no output overwrites an input or another output, opens the
// input and every output, then meshes and writes, and prints the summary
// unless options.quiet.
void RunSingle(const Options& options);

}  // namespace gridmesh::tool
