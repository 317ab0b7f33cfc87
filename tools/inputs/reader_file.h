// What the heightmap readers of every format share: the open file, its
// length where known, the caller's size check and the truncation message.
// For the readers in this folder only; callers use heightmap_reader.h.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tools/gridmesh.h"
#include "tools/inputs/heightmap_reader.h"

namespace gridmesh::tool {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Bytes left from the read position of a regular file; nullopt for a pipe
// or device, whose length is not known up front.
inline std::optional<int64_t> BytesLeft(std::FILE* file) {
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    const long position = std::ftell(file);
    if (position < 0) {
        return std::nullopt;
    }
    return std::max<int64_t>(0, int64_t(info.st_size) - position);
}

inline void Vet(const SizeCheck& checkSize, GridSize size, const std::string& path) {
    if (checkSize) {
        checkSize(size, path);
    }
}

[[noreturn]] inline void ThrowTruncated(const std::string& path, int32_t row, int32_t depth) {
    throw ToolError(path + ": truncated: the data ends in row " + std::to_string(row) + " of " +
                    std::to_string(depth));
}

}  // namespace gridmesh::tool
