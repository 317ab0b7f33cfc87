// The library's four exports: plain C functions under the host job runtime's
// dotted names (spelled out in boundary/job_abi.h, with the job's hash).
// Everything else is hidden.
//
//   native.initialize(resolver)
//       Runs the externals initialisation with the same resolver, then the
//       statics initialisation.
//   native.initialize.externals.<hash>(resolver)
//       Calls resolver(name) once for each of the five host services, in the
//       order native_abort, GetWorkStealingRange, PatchViewBounds,
//       CheckReadAccess, CheckWriteAccess, and stores each address as it
//       comes. Results are not tested; initialising again overwrites them.
//   native.initialize.statics.<hash>()
//       The job has no static state: returns at once.
//   <hash>(job, ignored, rangePatchData, workRanges, workerIndex)
//       The parallel-for entry point. Takes ranges from GetWorkStealingRange
//       until it answers false, hands each to PatchViewBounds (empty and
//       reversed ranges too), and runs the vertex step for every index of the
//       range in ascending order. Must be called after initialisation. A
//       failed index test ends the call in native_abort; elements written
//       before stay written.
//
// Initialisation also picks the row kernels for the CPU (cpuid, xgetbv). A
// range runs row segment by row segment: a segment whose every access is
// proven to pass runs without per-access tests, any other runs access by
// access, so reports, host check calls and written elements are always
// those of the per-access order. The host's side of that contract (bounds
// change only in PatchViewBounds; each writable array in one view only;
// nothing laid over the record or a live version word) is spelled out in
// safety/array_view.h.
#pragma once

#include <cstdint>

#include "boundary/host_services.h"
#include "boundary/job_abi.h"

#define GRIDMESH_EXPORT __attribute__((visibility("default")))

extern "C" {

GRIDMESH_EXPORT void GridMeshInitialize(gridmesh::HostResolver resolver) __asm__(
    GRIDMESH_EXPORT_INITIALIZE);

GRIDMESH_EXPORT void GridMeshInitializeExternals(gridmesh::HostResolver resolver) __asm__(
    GRIDMESH_EXPORT_INITIALIZE_EXTERNALS);

GRIDMESH_EXPORT void GridMeshInitializeStatics() __asm__(GRIDMESH_EXPORT_INITIALIZE_STATICS);

GRIDMESH_EXPORT void GridMeshExecute(void* job, void* ignored, void* rangePatchData,
                                     void* workRanges,
                                     int32_t workerIndex) __asm__(GRIDMESH_EXPORT_ENTRY_POINT);
}
