// Run: the parallel-for over every sample of a mesh, on worker threads.
//
// Worker 0 is the calling thread; workers 1..N-1 are started for the run.
// Each worker calls the library's entry point once, with its own copy of the
// job record (PatchViewBounds rewrites bounds per range, so a shared record
// would change bounds under another worker's running range) and its own
// RangePatch; all share one WorkRanges. A failure leaves the library's
// frames as a C++ exception, is caught at the top of the worker and stops
// the hand-out; Run joins every worker, then throws the first failure.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "host/loaded_library.h"
#include "host/mesh_arrays.h"
#include "host/run_hooks.h"
#include "host/services.h"
#include "host/work_ranges.h"

namespace gridmesh::host {
namespace {

// Own cache lines: the record is rewritten on every range.
struct alignas(64) Worker {
    GridMeshJob record;
    RangePatch patch;
};

// The first failure of a run; later ones are dropped.
class FirstFailure {
public:
    void Record(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (!error_) {
            error_ = std::move(error);
        }
    }

    void RethrowIfAny() {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
};

unsigned ThreadCount(const RunOptions& options) {
    if (options.threads > kMaxThreads) {
        throw HostError(std::to_string(options.threads) + " worker threads asked for; at most " +
                        std::to_string(kMaxThreads));
    }
    if (options.threads != 0) {
        return options.threads;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxThreads);
}

int32_t BatchSize(const RunOptions& options, int32_t indices, unsigned threads) {
    if (options.batch < 0) {
        throw HostError("batch size " + std::to_string(options.batch) + " is negative");
    }
    return options.batch != 0 ? options.batch : DefaultBatch(indices, threads);
}

// The output arrays, whose pages are fresh (never written) before a mesh's
// first run. First touch of ~1 GiB costs more than the job's own work; each
// worker faults in its own slice of every output array at the start, in one
// kernel call per array rather than one fault per page, and all workers at
// once. The kernel zeroes the pages either way; the job then finds them
// mapped.
struct FreshOutputs {
    std::array<std::span<std::byte>, 4> arrays;
    unsigned workers;
};

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which changes nothing
#endif

template <typename Element>
std::span<std::byte> BytesOf(ZeroedArray<Element>& array) {
    return {reinterpret_cast<std::byte*>(array.data()), array.size() * sizeof(Element)};
}

void PopulateSlice(const FreshOutputs& fresh, unsigned worker) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (std::span<std::byte> array : fresh.arrays) {
        const size_t first = array.size() * worker / fresh.workers;
        const size_t last = array.size() * (worker + 1) / fresh.workers;
        if (first == last) {
            continue;
        }
        const auto begin = reinterpret_cast<uintptr_t>(array.data() + first) & ~(page - 1);
        const auto end = reinterpret_cast<uintptr_t>(array.data() + last);
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
    }
}

void RunWorker(EntryPointFn entryPoint, Worker& worker, WorkRanges& ranges, FirstFailure& failure,
               const FreshOutputs* fresh) {
    if (fresh != nullptr) {
        PopulateSlice(*fresh, worker.patch.worker);
    }
    try {
        entryPoint(&worker.record, nullptr, &worker.patch, &ranges,
                   static_cast<int32_t>(worker.patch.worker));
    } catch (...) {
        failure.Record(std::current_exception());
        ranges.Stop();
    }
}

// Runs worker 0 here and the others on their own threads, and joins them all
// whatever happens.
void RunWorkers(EntryPointFn entryPoint, std::vector<Worker>& workers, WorkRanges& ranges,
                FirstFailure& failure, const FreshOutputs* fresh) {
    std::vector<std::thread> threads;
    threads.reserve(workers.size() - 1);
    try {
        for (size_t w = 1; w < workers.size(); ++w) {
            threads.emplace_back(RunWorker, entryPoint, std::ref(workers[w]), std::ref(ranges),
                                 std::ref(failure), fresh);
        }
    } catch (const std::system_error& error) {
        ranges.Stop();
        for (std::thread& thread : threads) {
            thread.join();
        }
        throw HostError("cannot start " + std::to_string(workers.size()) +
                        " worker threads: " + error.what());
    }
    RunWorker(entryPoint, workers[0], ranges, failure, fresh);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

// Several ranges per worker, so an early finisher has something to steal.
int32_t DefaultBatch(int32_t indices, unsigned threads) {
    constexpr int64_t kRangesPerWorker = 8;
    const int64_t ranges = int64_t{threads} * kRangesPerWorker;
    const int64_t batch = (int64_t{indices} + ranges - 1) / ranges;
    return static_cast<int32_t>(batch > 0 ? batch : 1);
}

namespace {

// The job over the indices [first, end). A run over every index first
// faults in all the output pages at once; a run over part of the grid
// touches only its own.
RunStats RunIndices(const JobLibrary& library, GridMesh& mesh, const RunOptions& options,
                    const RangeHook& hook, int32_t first, int32_t end) {
    const unsigned threads = ThreadCount(options);
    const int32_t indices = end - first;
    const int32_t batch = BatchSize(options, indices, threads);

    GridMesh::Impl& arrays = mesh.impl();
    const GridMeshJob record = arrays.IssueJobRecord();
    const auto policy = arrays.BoundsPolicy();
    std::vector<Worker> workers(threads);
    for (unsigned w = 0; w < threads; ++w) {
        workers[w].record = record;
        workers[w].patch = RangePatch{policy, &hook, w};
    }

    FreshOutputs fresh{{BytesOf(arrays.vertices), BytesOf(arrays.uvs), BytesOf(arrays.normals),
                        BytesOf(arrays.triangles)},
                       threads};
    const bool whole = first == 0 && end == mesh.sampleCount();
    const bool firstRun = whole && !arrays.outputsWritten;
    arrays.outputsWritten = arrays.outputsWritten || whole;

    WorkRanges ranges(first, end, batch, threads);
    FirstFailure failure;
    RunWorkers(library.impl().entryPoint, workers, ranges, failure, firstRun ? &fresh : nullptr);
    failure.RethrowIfAny();
    return RunStats{threads, batch, ranges.rangesHandedOut(), ranges.steals()};
}

}  // namespace

RunStats RunWithRangeHook(const JobLibrary& library, GridMesh& mesh, const RunOptions& options,
                          const RangeHook& hook) {
    return RunIndices(library, mesh, options, hook, 0, mesh.sampleCount());
}

RunStats RunRows(const JobLibrary& library, GridMesh& mesh, int32_t firstRow, int32_t endRow,
                 const RunOptions& options) {
    if (firstRow < 0 || firstRow > endRow || endRow > mesh.depth()) {
        throw HostError("rows [" + std::to_string(firstRow) + ", " + std::to_string(endRow) +
                        ") are not within the grid's " + std::to_string(mesh.depth()));
    }
    return RunIndices(library, mesh, options, RangeHook{}, firstRow * mesh.width(),
                      endRow * mesh.width());
}

RunStats Run(const JobLibrary& library, GridMesh& mesh, const RunOptions& options) {
    return RunWithRangeHook(library, mesh, options, RangeHook{});
}

}  // namespace gridmesh::host
