// Hands out ranges of job indices to the workers of one run, with stealing.
//
// Each worker starts with its own contiguous share of the indices and takes
// ranges of `batch` indices from the front of it. A worker whose share is
// empty steals the back half of the largest remaining share (whole batches)
// and makes it its own, so stolen work can be stolen again. All range
// boundaries fall on multiples of `batch` (the last range ends at the total),
// so a run always hands out exactly ceil(total / batch) ranges.
//
// A share is one 64-bit atomic word (begin in the low half, end in the high
// half) that only changes by compare-and-swap, except that an owner whose
// share is empty stores a freshly stolen one: thieves never touch an empty
// share, so that store races with nothing. The word holds the share's whole
// state, so a successful swap is always consistent with the current share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace gridmesh::host {

class WorkRanges {
public:
    // `total` >= 0 indices, `batch` >= 1, `workers` >= 1.
    WorkRanges(int32_t total, int32_t batch, unsigned workers)
        : WorkRanges(0, total, batch, workers) {}
    // The indices [first, end), batches counted from `first`.
    WorkRanges(int32_t first, int32_t end, int32_t batch, unsigned workers);

    // Writes the worker's next range [begin, end) and returns true, or
    // returns false when no index is left or the run was stopped. A worker
    // number outside the run gets false.
    bool Next(unsigned worker, int32_t& begin, int32_t& end);

    // No range is handed out after this returns; ranges already handed out
    // run to their end. Safe from any thread.
    void Stop();

    unsigned workers() const { return workers_; }
    int32_t batch() const { return batch_; }
    // Totals over all workers; exact once the workers have been joined.
    uint64_t rangesHandedOut() const;
    uint64_t steals() const;

private:
    // One cache line per worker: the share is written by its owner on every
    // range and by thieves, the counters by the owner only.
    struct alignas(64) Slot {
        std::atomic<uint64_t> share{0};
        uint64_t ranges = 0;
        uint64_t steals = 0;
    };

    bool TakeFromOwnShare(Slot& own, int32_t& begin, int32_t& end);
    bool StealFromOthers(unsigned thief, int32_t& begin, int32_t& end);
    int32_t BatchEnd(int64_t begin, int64_t end) const;

    std::unique_ptr<Slot[]> slots_;
    unsigned workers_;
    int32_t batch_;
    std::atomic<bool> stopped_{false};
};

}  // namespace gridmesh::host
