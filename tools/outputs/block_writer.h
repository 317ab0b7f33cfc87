// What the mesh writers share to stream a file: whole blocks written in one
// call each, with progress reported against the file's known size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/record_block.h"

namespace gridmesh::tool {

// Reports done / total, capped at 1, when there is a callback and a total.
inline void ReportProgress(const ProgressCallback& progress, double done, double total) {
    if (progress && total > 0) {
        progress(std::min(1.0, done / total));
    }
}

// Streams whole blocks of bytes and reports progress against a known total.
class BlockWriter {
public:
    BlockWriter(OutputFile& out, const ProgressCallback& progress, uint64_t totalBytes)
        : out_(out), progress_(progress), total_(totalBytes) {}

    void write(const void* data, size_t size) {
        out_.write(data, size);
        written_ += size;
        ReportProgress(progress_, double(written_), double(total_));
    }

    // Writes a large array in kBlockBytes slices so progress keeps moving;
    // each slice is still a single write.
    void writeArray(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t offset = 0; offset < size; offset += kBlockBytes * 16) {
            write(bytes + offset, std::min(kBlockBytes * 16, size - offset));
        }
    }

private:
    OutputFile& out_;
    const ProgressCallback& progress_;
    uint64_t total_;
    uint64_t written_ = 0;
};

// Writes blocks of records through `writer`, which reports the progress.
template <typename Record>
RecordBlock<Record> BlockOf(BlockWriter& writer) {
    return RecordBlock<Record>(
        kBlockBytes / sizeof(Record),
        [&writer](const void* data, size_t bytes) { writer.write(data, bytes); });
}

}  // namespace gridmesh::tool
