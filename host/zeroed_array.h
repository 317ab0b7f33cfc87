// Storage for one of a grid's arrays: zero-filled, fixed size, no filling
// pass. Each array is its own anonymous mapping, whose pages the kernel
// hands out zeroed on first touch, so a 4096 x 4096 grid's ~1 GiB costs
// nothing until the job writes it (value-initialised vectors would write
// every byte once before the job writes it again). Large arrays ask for
// transparent huge pages, which cuts the page faults of that first touch
// about 500-fold where the kernel grants them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace gridmesh::host {

template <typename Element>
class ZeroedArray {
    static_assert(std::is_trivially_copyable_v<Element> &&
                      std::is_trivially_default_constructible_v<Element>,
                  "elements must be valid as all-zero bytes");

public:
    ZeroedArray() = default;
    explicit ZeroedArray(size_t count)
        : data_(static_cast<Element*>(Map(Bytes(count))), Unmap{Bytes(count)}), size_(count) {}

    Element* data() { return data_.get(); }
    const Element* data() const { return data_.get(); }
    size_t size() const { return size_; }

    // The pages go back to the kernel; they read as zeros on next touch.
    void discard() {
        if (data_) {
            madvise(data_.get(), Bytes(size_), MADV_DONTNEED);
        }
    }

    operator std::span<Element>() { return {data_.get(), size_}; }
    operator std::span<const Element>() const { return {data_.get(), size_}; }

private:
    static constexpr size_t kHugePage = size_t{2} << 20;

    // At least one element, so every array has a distinct address.
    static size_t Bytes(size_t count) { return (count != 0 ? count : 1) * sizeof(Element); }

    static void* Map(size_t bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        if (bytes >= kHugePage) {
            madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refusal changes nothing
        }
        return p;
    }

    struct Unmap {
        size_t bytes = 0;
        void operator()(Element* p) const { munmap(p, bytes); }
    };

    std::unique_ptr<Element, Unmap> data_;
    size_t size_ = 0;
};

}  // namespace gridmesh::host
