// The parallel-for driver: takes ranges of job indices from the host until
// none is left and runs the per-index step over each.
#pragma once

#include <cstdint>

#include "boundary/host_services.h"
#include "safety/wrapping_int.h"

namespace gridmesh {

// `runSpan(job, begin, end)` does the job's work for indices [begin, end)
// in ascending order. Every range handed out is patched, also an empty or
// reversed one (count zero or negative), before the signed test decides
// whether any index runs.
template <typename RunSpan>
void DriveRangeSpans(GridMeshJob* job, void* rangePatchData, void* workRanges, int32_t workerIndex,
                     RunSpan runSpan) {
    int32_t begin = 0;
    int32_t end = 0;
    while (gHostFunctions.getWorkStealingRange(workRanges, workerIndex, &begin, &end) != 0) {
        gHostFunctions.patchViewBounds(rangePatchData, job, begin, WrapSub(end, begin));
        if (begin < end) {
            runSpan(job, begin, end);
        }
    }
}

// `step(job, i)` is the job's per-index operation, run for each index.
template <typename Step>
void DriveRanges(GridMeshJob* job, void* rangePatchData, void* workRanges, int32_t workerIndex,
                 Step step) {
    DriveRangeSpans(job, rangePatchData, workRanges, workerIndex,
                    [&step](GridMeshJob* spanJob, int32_t begin, int32_t end) {
                        for (int32_t i = begin; i < end; ++i) {
                            step(spanJob, i);
                        }
                    });
}

}  // namespace gridmesh
