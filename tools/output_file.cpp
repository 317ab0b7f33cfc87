#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tool_error.h"

namespace gridmesh::tool {
namespace {

// Temporary paths to remove if a signal ends the process. A signal handler
// may only call async-signal-safe functions, so the paths live in fixed
// buffers and the handler calls unlink alone.
constexpr int kCleanupSlots = 8;
constexpr size_t kMaxPath = 4096;
char gCleanupPaths[kCleanupSlots][kMaxPath];
std::atomic<bool> gCleanupUsed[kCleanupSlots];

extern "C" void RemoveTemporariesAndReraise(int signal) {
    for (int slot = 0; slot < kCleanupSlots; ++slot) {
        if (gCleanupUsed[slot].load()) unlink(gCleanupPaths[slot]);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Takes over only signals left at their default action: one ignored by the
// parent (nohup, trap '' HUP) must stay ignored, and a handler someone else
// installed is theirs.
void InstallCleanupHandlers() {
    static const bool installed = [] {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction cleanup {};
            cleanup.sa_handler = RemoveTemporariesAndReraise;
            sigemptyset(&cleanup.sa_mask);
            sigaction(signal, &cleanup, nullptr);
        }
        return true;
    }();
    (void)installed;
}

int RegisterForCleanup(const std::string& path) {
    if (path.size() >= kMaxPath) return -1;
    for (int slot = 0; slot < kCleanupSlots; ++slot) {
        if (gCleanupUsed[slot].load()) continue;
        std::memcpy(gCleanupPaths[slot], path.c_str(), path.size() + 1);
        gCleanupUsed[slot].store(true);
        return slot;
    }
    return -1;
}

void UnregisterForCleanup(int slot) {
    if (slot >= 0) gCleanupUsed[slot].store(false);
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Permissions a plain fopen would have given: 0666 less the umask, which
// can only be read by setting it (no other thread creates files meanwhile).
mode_t CreationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return mode_t(0666 & ~mask);
}

}  // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
    struct stat info {};
    if (stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw ToolError("cannot write " + target_ + ": is a directory");
    }
    InstallCleanupHandlers();
    std::string pattern = DirectoryOf(target_) + "/." + FileNameOf(target_) + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw ToolError("cannot write " + target_ + ": " + SystemErrorText(errno));
    temporaryPath_ = name.data();
    cleanupSlot_ = RegisterForCleanup(temporaryPath_);
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        const int error = errno;
        close(fd);
        fail("open", error);
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::write(const void* data, size_t size) {
    if (!stream_) fail("write", EBADF);
    if (size != 0 && std::fwrite(data, 1, size, stream_) != size) fail("write", errno);
}

uint64_t OutputFile::bytesWritten() {
    if (!stream_) return finishedBytes_;
    const long position = std::ftell(stream_);
    return position < 0 ? 0 : uint64_t(position);
}

void OutputFile::finish() {
    if (!stream_) {
        if (temporaryPath_.empty()) fail("write", EBADF);  // already failed or committed
        return;
    }
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) fail("write", errno);
    if (fchmod(fileno(stream_), CreationMode()) != 0) fail("set permissions of", errno);
    finishedBytes_ = bytesWritten();
    std::FILE* stream = stream_;
    stream_ = nullptr;
    // Close reports delayed write errors (full disk on network file systems).
    if (std::fclose(stream) != 0) fail("write", errno);
}

void OutputFile::commit() {
    finish();
    if (std::rename(temporaryPath_.c_str(), target_.c_str()) != 0) fail("rename onto", errno);
    UnregisterForCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
    temporaryPath_.clear();
}

void CommitTogether(std::initializer_list<OutputFile*> files) {
    for (OutputFile* file : files) {
        if (file) file->finish();
    }
    for (OutputFile* file : files) {
        if (file) file->commit();
    }
}

void OutputFile::fail(const std::string& action, int error) {
    discard();
    throw ToolError("cannot " + action + " " + target_ + ": " + SystemErrorText(error));
}

void OutputFile::discard() {
    if (stream_) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temporaryPath_.empty()) {
        unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
    UnregisterForCleanup(cleanupSlot_);
    cleanupSlot_ = -1;
}

}  // namespace gridmesh::tool
