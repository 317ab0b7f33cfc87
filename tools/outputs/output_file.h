// An output file that appears whole or not at all.
//
// What happens depends on what the target is when the file is opened:
//   - nothing yet, or a regular file: data goes to a temporary file beside
//     it, flushed to disk and renamed over it by commit(). Until then the
//     target is untouched. A symbolic link is followed: the file it names is
//     replaced, in that file's own folder, and the link stays. A replaced
//     file keeps its permission bits (and its group where the user may set
//     it); a new one gets 0666 less the umask.
//   - a regular file with more than one hard link: the same temporary file,
//     but commit() copies it into the target in place, so every name of the
//     file sees the new contents. Only that last copy is not atomic.
//   - a FIFO, a character device or the process's standard output: written
//     as a stream, directly, with no temporary file and no rename.
//   - anything else (a directory, a socket, a block device): refused.
// On any failure or destruction before commit, and on any signal that ends
// the process (see signal_cleanup.h), the temporary file is removed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace gridmesh::tool {

class OutputFile {
public:
    // Opens the target as described above (a FIFO's open waits for its
    // reader). Throws ToolError naming the target when it cannot be written.
    explicit OutputFile(std::string target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* stream() { return stream_; }
    const std::string& target() const { return target_; }
    // True when the target is written as a stream (no temporary, no rename).
    bool isStream() const { return kind_ == Kind::Stream; }
    // True when the target is the process's standard output.
    bool isStandardOutput() const { return standardOutput_; }

    // Writes `size` bytes; throws ToolError naming the target on failure.
    void write(const void* data, size_t size);

    // Flushes the data to disk and closes the file, which then only waits
    // for commit: every write error (a full disk, one reported late by close
    // on a network file system) is known once this returns. Throws ToolError
    // (and removes the temporary file) on failure. Further writes are errors.
    void finish();

    // Finishes the file if not done yet, then puts it in place of the target
    // and flushes the target's folder to disk. Throws ToolError (and removes
    // the temporary file) on failure.
    void commit();

    // Bytes written so far.
    uint64_t bytesWritten();

private:
    enum class Kind { Replace, RewriteInPlace, Stream };

    void openStream(int fd);
    void openTemporary(const struct stat* existing);
    void setFinalPermissions(int fd);
    void putInPlace();
    void rewriteInPlace();
    void flushFolder();
    [[noreturn]] void fail(const std::string& action, int error);
    void discard();

    std::string target_;
    Kind kind_ = Kind::Replace;
    bool standardOutput_ = false;
    int folder_ = -1;            // the folder of the file the target names
    std::string name_;           // that file's name in it
    std::string temporaryName_;  // in the same folder; empty once gone
    bool replacing_ = false;     // an existing file is replaced
    struct stat existing_ {};    // that file, when replacing_ or rewriting
    std::FILE* stream_ = nullptr;
    bool finished_ = false;
    uint64_t written_ = 0;
    uint64_t finishedBytes_ = 0;
    int cleanupSlot_ = -1;
};

// Commits several files as one: finishes all of them first, so a write
// failure in any leaves every target as it was, then puts them in place in
// the order given with the cleanup signals held back, so a signal cannot
// fall between two renames (it takes effect after the last). A rename fails
// only in rare cases (a target that has become a directory meanwhile); then
// the earlier targets are already replaced and the later ones are left as
// they were. A crash or power loss between two renames can still leave the
// earlier files new and the later ones old.
void CommitTogether(std::initializer_list<OutputFile*> files);

}  // namespace gridmesh::tool
