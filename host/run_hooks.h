// Run with a hook called after every range's bounds are set: lets tests
// change a worker's record or the arrays' versions in the middle of a run.
// Internal to the host.
#pragma once

#include "host/gridmesh_host.h"
#include "host/services.h"

namespace gridmesh::host {

RunStats RunWithRangeHook(const JobLibrary& library, GridMesh& mesh, const RunOptions& options,
                          const RangeHook& hook);

// Indices per range when the caller leaves the batch to the host.
int32_t DefaultBatch(int32_t indices, unsigned threads);

}  // namespace gridmesh::host
