// The four exports and the host function table.

#include "boundary/exports.h"

#include "boundary/host_services.h"
#include "boundary/range_driver.h"
#include "mesh/grid_mesh_job.h"
#include "mesh/row_kernel_choice.h"
#include "mesh/run_range.h"

namespace gridmesh {

// Zero at load (.bss); written only by initialisation.
HostFunctionTable gHostFunctions;

namespace {

template <typename Fn>
Fn Resolve(HostResolver resolver, const char* name) {
    return reinterpret_cast<Fn>(resolver(name));
}

// Asked in this order; each address is stored as it comes.
void ResolveHostServices(HostResolver resolver) {
    gHostFunctions.nativeAbort = Resolve<NativeAbortFn>(resolver, kNativeAbortName);
    gHostFunctions.getWorkStealingRange =
        Resolve<GetWorkStealingRangeFn>(resolver, kGetWorkStealingRangeName);
    gHostFunctions.patchViewBounds = Resolve<PatchViewBoundsFn>(resolver, kPatchViewBoundsName);
    gHostFunctions.checkReadAccess = Resolve<CheckAccessFn>(resolver, kCheckReadAccessName);
    gHostFunctions.checkWriteAccess = Resolve<CheckAccessFn>(resolver, kCheckWriteAccessName);
}

// The job keeps no static state.
void InitializeStatics() {}

}  // namespace
}  // namespace gridmesh

using namespace gridmesh;

extern "C" {

// Calls the internal functions, not the other exports, so no call goes
// through the PLT. Either initialisation also chooses the row kernels, so a
// host that initialises externals alone still runs the fast path.
void GridMeshInitialize(HostResolver resolver) {
    ResolveHostServices(resolver);
    ChooseRowKernels();
    InitializeStatics();
}

void GridMeshInitializeExternals(HostResolver resolver) {
    ResolveHostServices(resolver);
    ChooseRowKernels();
}

void GridMeshInitializeStatics() { InitializeStatics(); }

void GridMeshExecute(void* job, void* /*ignored*/, void* rangePatchData, void* workRanges,
                     int32_t workerIndex) {
    DriveRangeSpans(static_cast<GridMeshJob*>(job), rangePatchData, workRanges, workerIndex,
                    [](const GridMeshJob* record, int32_t begin, int32_t end) {
                        RunRange(record, begin, end);
                    });
}

}  // extern "C"
