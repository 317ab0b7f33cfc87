// The simplifier's queue of triangles still to refine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace gridmesh::tool {

// Triangles with something to insert, highest priority first (the lower
// index on ties): a four-ary heap that moves a triangle in place when its
// priority changes, so it never holds stale entries. Four children share one
// or two cache lines, and the tree is half as deep as a binary one.
class TriangleQueue {
public:
    // The priority is kept beside the index so that sifting reads only the
    // heap, and the candidate so that taking the top does too.
    struct Entry {
        double priority;
        int32_t triangle;
        int32_t candidate;  // the sample to insert next
    };

    bool empty() const { return heap_.empty(); }
    const Entry& top() const { return heap_.front(); }

    // Adds t, or moves it after its priority changed.
    void place(int32_t t, double priority, int32_t candidate) {
        if (slots_.size() <= size_t(t)) {
            slots_.resize(size_t(t) + 1, -1);
        }
        int32_t slot = slots_[size_t(t)];
        if (slot < 0) {
            slot = int32_t(heap_.size());
            heap_.push_back({});
        }
        Put({priority, t, candidate}, slot);
        SiftDown(SiftUp(slot));
    }

    void remove(int32_t t) {
        if (slots_.size() <= size_t(t) || slots_[size_t(t)] < 0) {
            return;
        }
        const int32_t slot = slots_[size_t(t)];
        slots_[size_t(t)] = -1;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (last.triangle != t) {
            Put(last, slot);
            SiftDown(SiftUp(slot));
        }
    }

private:
    static constexpr int32_t kArity = 4;

    static bool Before(const Entry& a, const Entry& b) {
        return a.priority > b.priority || (a.priority == b.priority && a.triangle < b.triangle);
    }
    void Put(const Entry& e, int32_t slot) {
        heap_[size_t(slot)] = e;
        slots_[size_t(e.triangle)] = slot;
    }
    int32_t SiftUp(int32_t slot) {
        const Entry e = heap_[size_t(slot)];
        while (slot > 0) {
            const int32_t parent = (slot - 1) / kArity;
            if (!Before(e, heap_[size_t(parent)])) {
                break;
            }
            Put(heap_[size_t(parent)], slot);
            slot = parent;
        }
        Put(e, slot);
        return slot;
    }
    void SiftDown(int32_t slot) {
        const Entry e = heap_[size_t(slot)];
        const int32_t size = int32_t(heap_.size());
        for (;;) {
            const int32_t first = kArity * slot + 1;
            if (first >= size) {
                break;
            }
            int32_t best = first;
            for (int32_t child = first + 1; child < std::min(first + kArity, size); ++child) {
                if (Before(heap_[size_t(child)], heap_[size_t(best)])) {
                    best = child;
                }
            }
            if (!Before(heap_[size_t(best)], e)) {
                break;
            }
            Put(heap_[size_t(best)], slot);
            slot = best;
        }
        Put(e, slot);
    }

    std::vector<Entry> heap_;
    std::vector<int32_t> slots_;  // each triangle's place in heap_, -1 when not queued
};

}  // namespace gridmesh::tool
