// Fixed-size records gathered into one block and written a block at a time:
// a write costs little per byte, and the block stays out of the memory figure.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace gridmesh::tool {

// The block size the mesh writers aim for.
inline constexpr size_t kBlockBytes = size_t(1) << 20;

// Collects records and hands each full block, as bytes, to `write`; finish()
// hands over the rest.
template <typename Record>
class RecordBlock {
public:
    using Write = std::function<void(const void* data, size_t bytes)>;

    RecordBlock(size_t capacity, Write write) : records_(capacity), write_(std::move(write)) {}

    void add(const Record& record) {
        records_[used_++] = record;
        if (used_ == records_.size()) {
            flush();
        }
    }

    // Writes what is left, even nothing, so the last write sees the end of
    // the records (a progress report reaches its total there).
    void finish() { flush(); }

private:
    void flush() {
        write_(records_.data(), used_ * sizeof(Record));
        used_ = 0;
    }

    std::vector<Record> records_;
    Write write_;
    size_t used_ = 0;
};

}  // namespace gridmesh::tool
