#include "host/work_ranges.h"

#include <algorithm>

namespace gridmesh::host {
namespace {

// Shares carry nothing but their two numbers: no other data is published
// through them (the run's outputs are ordered by joining the workers), and a
// swap on one word is atomic at any ordering, so relaxed ordering suffices
// for handing every index out exactly once.
constexpr auto kRelaxed = std::memory_order_relaxed;

struct Share {
    int32_t begin;
    int32_t end;

    bool empty() const { return begin >= end; }
};

uint64_t Pack(Share share) {
    return (uint64_t{static_cast<uint32_t>(share.end)} << 32) | static_cast<uint32_t>(share.begin);
}

Share Unpack(uint64_t word) {
    return {static_cast<int32_t>(static_cast<uint32_t>(word)),
            static_cast<int32_t>(static_cast<uint32_t>(word >> 32))};
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

WorkRanges::WorkRanges(int32_t first, int32_t end, int32_t batch, unsigned workers)
    : slots_(new Slot[workers]), workers_(workers), batch_(batch) {
    // Contiguous shares of whole batches, as even as the batch count allows.
    const int64_t total = std::max<int64_t>(int64_t{end} - first, 0);
    const int64_t batches = CeilDiv(total, batch);
    for (unsigned w = 0; w < workers; ++w) {
        const int64_t low = batches * w / workers;
        const int64_t high = batches * (w + 1) / workers;
        const auto begin = static_cast<int32_t>(first + std::min<int64_t>(low * batch, total));
        const auto stop = static_cast<int32_t>(first + std::min<int64_t>(high * batch, total));
        slots_[w].share.store(Pack({begin, stop}), kRelaxed);
    }
}

int32_t WorkRanges::BatchEnd(int64_t begin, int64_t end) const {
    return static_cast<int32_t>(std::min(begin + batch_, end));
}

bool WorkRanges::Next(unsigned worker, int32_t& begin, int32_t& end) {
    if (worker >= workers_ || stopped_.load(kRelaxed)) {
        return false;
    }
    Slot& own = slots_[worker];
    return TakeFromOwnShare(own, begin, end) || StealFromOthers(worker, begin, end);
}

bool WorkRanges::TakeFromOwnShare(Slot& own, int32_t& begin, int32_t& end) {
    uint64_t word = own.share.load(kRelaxed);
    for (;;) {
        const Share share = Unpack(word);
        if (share.empty()) {
            return false;
        }
        const int32_t cut = BatchEnd(share.begin, share.end);
        if (own.share.compare_exchange_weak(word, Pack({cut, share.end}), kRelaxed)) {
            begin = share.begin;
            end = cut;
            ++own.ranges;
            return true;
        }
    }
}

bool WorkRanges::StealFromOthers(unsigned thief, int32_t& begin, int32_t& end) {
    Slot& own = slots_[thief];
    for (;;) {
        // The victim is the largest remaining share; scanning starts after the
        // thief so that thieves spread over victims of equal size.
        Slot* victim = nullptr;
        uint64_t victimWord = 0;
        int64_t largest = 0;
        for (unsigned k = 1; k < workers_; ++k) {
            Slot& slot = slots_[(thief + k) % workers_];
            const uint64_t word = slot.share.load(kRelaxed);
            const Share share = Unpack(word);
            if (!share.empty() && share.end - share.begin > largest) {
                largest = share.end - share.begin;
                victim = &slot;
                victimWord = word;
            }
        }
        if (victim == nullptr || stopped_.load(kRelaxed)) {
            return false;
        }
        // The victim keeps the front half (rounded down, in whole batches),
        // so a victim with one batch left loses it to an idle thief.
        const Share share = Unpack(victimWord);
        const int64_t kept = CeilDiv(share.end - share.begin, batch_) / 2;
        const auto cut = static_cast<int32_t>(share.begin + kept * batch_);
        if (!victim->share.compare_exchange_strong(victimWord, Pack({share.begin, cut}),
                                                   kRelaxed)) {
            continue;  // the share changed under us: choose again
        }
        const int32_t firstEnd = BatchEnd(cut, share.end);
        own.share.store(Pack({firstEnd, share.end}), kRelaxed);
        begin = cut;
        end = firstEnd;
        ++own.ranges;
        ++own.steals;
        return true;
    }
}

void WorkRanges::Stop() { stopped_.store(true, kRelaxed); }

uint64_t WorkRanges::rangesHandedOut() const {
    uint64_t sum = 0;
    for (unsigned w = 0; w < workers_; ++w) {
        sum += slots_[w].ranges;
    }
    return sum;
}

uint64_t WorkRanges::steals() const {
    uint64_t sum = 0;
    for (unsigned w = 0; w < workers_; ++w) {
        sum += slots_[w].steals;
    }
    return sum;
}

}  // namespace gridmesh::host
