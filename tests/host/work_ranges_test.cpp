// WorkRanges: own shares first, stealing, every index handed out once.
#include "host/work_ranges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "host/services.h"

namespace gridmesh::host {
namespace {

using Range = std::pair<int32_t, int32_t>;

// Asks `worker` for its next range and returns it; if `Next` reports nothing left, a non-fatal
// failure is recorded and the pair holds whatever `Next` left in the two -1 starting values.
Range Take(WorkRanges& ranges, unsigned worker) {
    int32_t begin = -1;
    int32_t end = -1;
    EXPECT_TRUE(ranges.Next(worker, begin, end)) << "worker " << worker;
    return {begin, end};
}

// This is not a pure query: when a range is available it is taken, so a true result hands out a
// range that the caller never sees.
bool HasMore(WorkRanges& ranges, unsigned worker) {
    int32_t begin = 0;
    int32_t end = 0;
    return ranges.Next(worker, begin, end);
}

// Checks that the ranges cover [0, total) exactly once, each aligned to the
// batch and at most one batch long.
void ExpectEachIndexOnce(const std::vector<Range>& handedOut, int32_t total, int32_t batch) {
    // One counter per index, so a range that overlaps another or repeats one leaves a count of 2
    // and a gap leaves 0.
    std::vector<int> times(total, 0);
    for (auto [begin, end] : handedOut) {
        ASSERT_LT(begin, end);
        ASSERT_GE(begin, 0);
        ASSERT_LE(end, total);
        EXPECT_EQ(begin % batch, 0) << begin;
        // Only the final range may be short, and it must end exactly at `total`: with total 10 and
        // batch 4 that is [8, 10).
        EXPECT_TRUE(end - begin == batch || end == total) << begin << ".." << end;
        for (int32_t i = begin; i < end; ++i) {
            ++times[i];
        }
    }
    for (int32_t i = 0; i < total; ++i) {
        ASSERT_EQ(times[i], 1) << "index " << i;
    }
}

TEST(WorkRanges, EachWorkerStartsAtTheFrontOfItsOwnShare) {
    // 100 indices over 4 workers give shares of 25 each, so the first ranges start at 0, 25, 50
    // and 75, and worker 0's second call continues its own share at 5.
    WorkRanges ranges(100, 5, 4);
    EXPECT_EQ(Take(ranges, 0), Range(0, 5));
    EXPECT_EQ(Take(ranges, 1), Range(25, 30));
    EXPECT_EQ(Take(ranges, 2), Range(50, 55));
    EXPECT_EQ(Take(ranges, 3), Range(75, 80));
    EXPECT_EQ(Take(ranges, 0), Range(5, 10));
}

TEST(WorkRanges, LastRangeEndsAtTheTotal) {
    // A single worker with batch 4 over 10 indices gets [0, 4), [4, 8) and then the short [8, 10);
    // the count of ranges handed out is 3.
    WorkRanges ranges(10, 4, 1);
    EXPECT_EQ(Take(ranges, 0), Range(0, 4));
    EXPECT_EQ(Take(ranges, 0), Range(4, 8));
    EXPECT_EQ(Take(ranges, 0), Range(8, 10));
    EXPECT_FALSE(HasMore(ranges, 0));
    EXPECT_EQ(ranges.rangesHandedOut(), 3u);
}

TEST(WorkRanges, IdleWorkerStealsTheBackHalfOfTheLargestShare) {
    // The loop drains worker 1's ten batches of [50, 100). Worker 0 then holds [5, 50), which is
    // nine batches. The victim keeps the lower half rounded down (four batches) and worker 1
    // receives the rest, [25, 50).
    WorkRanges ranges(100, 5, 2);  // shares [0, 50) and [50, 100)
    EXPECT_EQ(Take(ranges, 0), Range(0, 5));
    for (int32_t b = 50; b < 100; b += 5) {
        EXPECT_EQ(Take(ranges, 1), Range(b, b + 5));
    }
    // Worker 0 has nine batches left, keeps four and loses [25, 50).
    EXPECT_EQ(Take(ranges, 1), Range(25, 30));
    EXPECT_EQ(Take(ranges, 0), Range(5, 10));
    EXPECT_EQ(Take(ranges, 1), Range(30, 35));
    // Only the one move counts as a steal; the later [30, 35) comes from the share worker 1
    // already holds.
    EXPECT_EQ(ranges.steals(), 1u);
}

TEST(WorkRanges, StolenShareCanBeStolenAgain) {
    // Shares of 13, 13 and 14. Worker 1 drains its own 13, then takes half of worker 2's 14:
    // worker 2 keeps [26, 33) and worker 1 now owns [33, 40).
    WorkRanges ranges(40, 1, 3);  // shares [0, 13), [13, 26), [26, 40)
    for (int32_t i = 13; i < 26; ++i) {
        Take(ranges, 1);
    }
    EXPECT_EQ(Take(ranges, 1), Range(33, 34));  // from worker 2's 14: keeps 7
    // Worker 0 drains its own [0, 13) so that its next call must steal.
    for (int32_t i = 0; i < 13; ++i) {
        Take(ranges, 0);
    }
    // Worker 2 has [26, 33) = 7 left, worker 1 [34, 40) = 6: 2 is the victim.
    EXPECT_EQ(Take(ranges, 0), Range(29, 30));
    // Now worker 1 holds the largest share and loses part of its stolen one.
    EXPECT_EQ(Take(ranges, 2), Range(26, 27));
    // Worker 2 still holds [26, 29) of its own, so these three come from there before it has to
    // steal.
    EXPECT_EQ(Take(ranges, 2), Range(27, 28));
    EXPECT_EQ(Take(ranges, 2), Range(28, 29));
    // Worker 2 is now empty. Worker 1 holds [34, 40) (six) and worker 0 holds [30, 33) (three), so
    // worker 1 keeps three and loses [37, 40).
    EXPECT_EQ(Take(ranges, 2), Range(37, 38));
}

TEST(WorkRanges, LastBatchOfABusyWorkerGoesToAnIdleOne) {
    // Each share is a single batch. Worker 1 takes its own and then takes worker 0's whole share,
    // so a one-batch share still moves.
    WorkRanges ranges(10, 5, 2);
    EXPECT_EQ(Take(ranges, 1), Range(5, 10));
    EXPECT_EQ(Take(ranges, 1), Range(0, 5));
    EXPECT_FALSE(HasMore(ranges, 0));
    EXPECT_FALSE(HasMore(ranges, 1));
}

TEST(WorkRanges, NothingIsHandedOutAfterStop) {
    // `Stop` ends the handing out even though 99 indices are still undistributed.
    WorkRanges ranges(100, 1, 2);
    Take(ranges, 0);
    ranges.Stop();
    EXPECT_FALSE(HasMore(ranges, 0));
    EXPECT_FALSE(HasMore(ranges, 1));
}

TEST(WorkRanges, UnknownWorkerGetsNoRange) {
    WorkRanges ranges(100, 1, 2);
    // With two workers, index 2 is out of range and gets nothing; it is not treated as a thief.
    EXPECT_FALSE(HasMore(ranges, 2));
    int32_t begin = 0;
    int32_t end = 0;
    // The C service returns 0 for a negative worker and 1 with a range for a valid one; worker 1's
    // share of 100 over two workers starts at 50.
    EXPECT_EQ(GetWorkStealingRange(&ranges, -1, &begin, &end), 0);
    EXPECT_EQ(GetWorkStealingRange(&ranges, 1, &begin, &end), 1);
    EXPECT_EQ(begin, 50);
}

struct Split {
    int32_t total;
    int32_t batch;
    unsigned workers;
};

// Prints a parameter in gtest's failure output as, for example, "1000_indices_batch7_workers3".
void PrintTo(const Split& s, std::ostream* os) {
    *os << s.total << "_indices_batch" << s.batch << "_workers" << s.workers;
}

class EveryIndexOnce : public ::testing::TestWithParam<Split> {};

// Workers ask in a seeded random order until each hears "no more", so shares
// run dry at different times and the stealing paths are taken repeatably.
TEST_P(EveryIndexOnce, UnderInterleavedRequests) {
    const Split split = GetParam();
    WorkRanges ranges(split.total, split.batch, split.workers);
    // The fixed seed makes the order of requests, and so every steal, the same on each run.
    std::mt19937 random(12345);
    std::vector<unsigned> active;
    for (unsigned w = 0; w < split.workers; ++w) {
        active.push_back(w);
    }
    std::vector<Range> handedOut;
    while (!active.empty()) {
        const size_t pick = random() % active.size();
        int32_t begin = 0;
        int32_t end = 0;
        if (ranges.Next(active[pick], begin, end)) {
            handedOut.emplace_back(begin, end);
        } else {
            // A worker that has heard "no more" is dropped and never asks again.
            active.erase(active.begin() + static_cast<ptrdiff_t>(pick));
        }
    }
    ExpectEachIndexOnce(handedOut, split.total, split.batch);
    EXPECT_EQ(ranges.rangesHandedOut(), handedOut.size());
    // The number of ranges is total divided by batch, rounded up: 1000 with batch 7 gives 143, and
    // a total of 0 gives 0.
    EXPECT_EQ(handedOut.size(), static_cast<size_t>((split.total + split.batch - 1) / split.batch));
    // Steals are required only when there are at least four batches per worker, which excludes
    // cases such as 5 indices over 8 workers.
    if (split.workers > 1 && handedOut.size() >= 4 * split.workers) {
        EXPECT_GT(ranges.steals(), 0u);
    }
}

// The same on real threads; worker 0 dawdles so the others steal from it.
TEST_P(EveryIndexOnce, OnConcurrentWorkers) {
    const Split split = GetParam();
    WorkRanges ranges(split.total, split.batch, split.workers);
    // Each thread appends only to its own vector, so the threads need no locking.
    std::vector<std::vector<Range>> perWorker(split.workers);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < split.workers; ++w) {
        threads.emplace_back([&, w] {
            int32_t begin = 0;
            int32_t end = 0;
            while (ranges.Next(w, begin, end)) {
                perWorker[w].emplace_back(begin, end);
                if (w == 0) {
                    // Slowing worker 0 leaves its share full while the others run dry, which makes
                    // stealing from it likely.
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<Range> handedOut;
    // Inside this loop `ranges` names a per-worker vector; the `ranges` used after the loop is the
    // `WorkRanges` again.
    for (const auto& ranges : perWorker) {
        handedOut.insert(handedOut.end(), ranges.begin(), ranges.end());
    }
    ExpectEachIndexOnce(handedOut, split.total, split.batch);
    EXPECT_EQ(ranges.rangesHandedOut(), handedOut.size());
}

// The cases cover batch 1, a short last batch, many workers, a batch larger than the total (one
// range of 997), more workers than indices, an empty total and a single worker.
INSTANTIATE_TEST_SUITE_P(Splits, EveryIndexOnce,
                         ::testing::Values(Split{1000, 1, 4}, Split{1000, 7, 3}, Split{20000, 3, 8},
                                           Split{997, 1000, 2}, Split{5, 1, 8}, Split{0, 4, 2},
                                           Split{64, 64, 1}));

}  // namespace
}  // namespace gridmesh::host
