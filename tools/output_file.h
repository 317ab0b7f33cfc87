// An output file that appears whole or not at all: data goes to a temporary
// file in the target's directory, renamed over the target by commit().
// Until then the target is untouched; on any failure, destruction, or
// SIGINT/SIGTERM/SIGHUP, the temporary file is removed. (A signal the
// process inherited as ignored, as under nohup, stays ignored; one with a
// handler of its own keeps it.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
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

    // Flushes and closes the temporary file, which then only waits for its
    // rename: every write error (a full disk, reported late by close on
    // network file systems) is known once this returns. Throws ToolError
    // (and removes the temporary file) on failure. Further writes are errors.
    void finish();

    // Finishes the file if not done yet, then renames it onto the target.
    // Throws ToolError (and removes the temporary file) on failure.
    void commit();

    // Bytes written so far.
    uint64_t bytesWritten();

private:
    [[noreturn]] void fail(const std::string& action, int error);
    void discard();

    std::string target_;
    std::string temporaryPath_;
    std::FILE* stream_ = nullptr;
    uint64_t finishedBytes_ = 0;
    int cleanupSlot_ = -1;
};

// Commits several files as one: finishes all of them first, so a write
// failure in any leaves every target as it was, then renames them in the
// order given. A rename, the only step left, fails only in rare cases (a
// target that has become a directory meanwhile); then the earlier targets
// are already replaced and the later ones are left as they were.
void CommitTogether(std::initializer_list<OutputFile*> files);

}  // namespace gridmesh::tool
