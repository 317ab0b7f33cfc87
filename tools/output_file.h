// An output file that appears whole or not at all: data goes to a temporary
// file in the target's directory, renamed over the target by commit().
// Until then the target is untouched; on any failure, destruction, or
// SIGINT/SIGTERM/SIGHUP, the temporary file is removed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace gridmesh::tool {

class OutputFile {
public:
    // Creates the temporary file. Throws ToolError when the target's
    // directory cannot be written or the target is a directory.
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* stream() { return stream_; }
    const std::string& target() const { return target_; }
    const std::string& temporaryPath() const { return temporaryPath_; }

    // Writes `size` bytes; throws ToolError naming the target on failure.
    void write(const void* data, size_t size);

    // Flushes, closes and renames the temporary file onto the target.
    // Throws ToolError (and removes the temporary file) on failure.
    void commit();

    // Bytes written so far, from the stream's position.
    uint64_t bytesWritten();

private:
    [[noreturn]] void fail(const std::string& action, int error);
    void discard();

    std::string target_;
    std::string temporaryPath_;
    std::FILE* stream_ = nullptr;
    int cleanupSlot_ = -1;
};

}  // namespace gridmesh::tool
