#include "tools/outputs/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/file_path.h"
#include "tools/outputs/signal_cleanup.h"

namespace gridmesh::tool {
namespace {

// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsStandardOutput(const struct stat& info) {
    struct stat out {};
    return fstat(STDOUT_FILENO, &out) == 0 && SameFile(info, out);
}

// The longest file name the folder takes, at most what the cleanup table holds.
size_t MaxNameLength(int folder) {
    const long limit = fpathconf(folder, _PC_NAME_MAX);
    return limit > 0 && limit < 255 ? size_t(limit) : 255;
}

// ".NAME.tmp-" and six random letters, NAME shortened (at a character
// boundary) when the whole would not fit the folder's name limit.
std::string TemporaryName(const std::string& name, size_t maxLength) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t kAdded = 1 + 5 + 6;  // ".", ".tmp-", suffix
    size_t keep = name.size();
    if (keep + kAdded > maxLength) {
        keep = maxLength > kAdded ? maxLength - kAdded : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) {
            --keep;
        }
    }
    unsigned char random[6];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
        const uint64_t fallback = uint64_t(getpid()) * 0x9e3779b97f4a7c15u ^ uint64_t(clock());
        for (size_t k = 0; k < sizeof random; ++k) {
            random[k] = static_cast<unsigned char>(fallback >> (8 * k));
        }
    }
    std::string result = "." + name.substr(0, keep) + ".tmp-";
    for (unsigned char r : random) {
        result += kLetters[r % (sizeof kLetters - 1)];
    }
    return result;
}

// Opens the folder for creating, renaming and fsync. A folder that may be
// written but not read gets a path-only descriptor, and no fsync.
int OpenFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

// fsync, where not supported (a pipe, a path-only descriptor) a success.
int SyncToDisk(int fd) {
    if (fsync(fd) == 0 || errno == EINVAL || errno == EBADF) {
        return 0;
    }
    return -1;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= size_t(done);
    }
    return true;
}

// Copies `from` (read from its start) into `to`, which is cut to the same
// length. Returns 0 or the errno of the first failure; `touched` tells
// whether `to` may have changed by then.
int CopyContents(int from, int to, uint64_t size, bool& touched) {
    touched = false;
    // Reserving the blocks first makes a full disk fail here, before the
    // target is touched (where the file system can reserve).
    if (size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        return errno;
    }
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        touched = true;
        if (!WriteAll(to, buffer.data(), size_t(got))) {
            return errno;
        }
    }
    touched = true;
    if (ftruncate(to, off_t(size)) != 0 || SyncToDisk(to) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` with every symbolic link in its last part followed, even to a file
// that does not exist yet; links in the folders are left to the kernel.
std::string FollowLinks(const std::string& path, const std::string& target) {
    std::string current = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        std::vector<char> link(size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
        const ssize_t length = readlink(current.c_str(), link.data(), link.size());
        if (length < 0 || size_t(length) >= link.size()) {
            throw ToolError("cannot write " + target + ": " +
                            SystemErrorText(length < 0 ? errno : ENAMETOOLONG));
        }
        const std::string next(link.data(), size_t(length));
        current = next.front() == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    throw ToolError("cannot write " + target + ": " + SystemErrorText(ELOOP));
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
    InstallCleanupHandlers();
    struct stat info {};
    if (stat(target_.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            fail("write", errno);
        }
        openTemporary(nullptr);
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        throw ToolError("cannot write " + target_ + ": is a directory");
    }
    if (IsStandardOutput(info)) {
        standardOutput_ = true;
        openStream(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        openStream(open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    } else if (S_ISREG(info.st_mode)) {
        openTemporary(&info);
    } else {
        throw ToolError("cannot write " + target_ +
                        ": is not a regular file, a FIFO or a character device");
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::openStream(int fd) {
    kind_ = Kind::Stream;
    if (fd < 0) {
        fail("write", errno);
    }
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        const int error = errno;
        close(fd);
        fail("write", error);
    }
}

void OutputFile::openTemporary(const struct stat* existing) {
    const std::string file = FollowLinks(target_, target_);
    folder_ = OpenFolder(DirectoryOf(file));
    if (folder_ < 0) {
        fail("write", errno);
    }
    name_ = FileNameOf(file);
    if (existing) {
        replacing_ = true;
        existing_ = *existing;
        if (existing->st_nlink > 1) {
            kind_ = Kind::RewriteInPlace;
        }
    }
    // A new file is created as fopen would; one that replaces another starts
    // private and takes that file's mode once its data is complete.
    const mode_t mode = existing ? 0600 : 0666;
    const size_t maxLength = MaxNameLength(folder_);
    const CleanupSignalsBlocked blocked;  // no signal between creating and registering
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        const std::string name = TemporaryName(name_, maxLength);
        fd =
            openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
        if (fd < 0 && errno != EEXIST) {
            fail("write", errno);
        }
        if (fd >= 0) {
            temporaryName_ = name;
        }
    }
    if (fd < 0) {
        fail("write", EEXIST);
    }
    cleanupSlot_ = RegisterTemporary(folder_, temporaryName_.c_str());
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        const int error = errno;
        close(fd);
        fail("write", error);
    }
}

void OutputFile::write(const void* data, size_t size) {
    if (!stream_) {
        fail("write", EBADF);
    }
    if (size != 0 && std::fwrite(data, 1, size, stream_) != size) {
        fail("write", errno);
    }
    written_ += size;
}

uint64_t OutputFile::bytesWritten() {
    if (!stream_) {
        return finishedBytes_;
    }
    // Writers that use stream() directly are counted by the file position,
    // where there is one; a pipe has none.
    const long position = std::ftell(stream_);
    return position < 0 ? written_ : uint64_t(position);
}

void OutputFile::setFinalPermissions(int fd) {
    if (!replacing_ || kind_ != Kind::Replace) {
        return;
    }
    // The group is kept where the user may set it; the owner only by root.
    if (fchown(fd, existing_.st_uid, existing_.st_gid) != 0) {
        (void)!fchown(fd, uid_t(-1), existing_.st_gid);
    }
    if (fchmod(fd, existing_.st_mode & 0777) != 0) {
        fail("set permissions of", errno);
    }
}

void OutputFile::finish() {
    if (finished_) {
        return;
    }
    if (!stream_) {
        fail("write", EBADF);  // already failed
    }
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
        fail("write", errno);
    }
    const int fd = fileno(stream_);
    if (kind_ != Kind::Stream) {
        setFinalPermissions(fd);
        if (SyncToDisk(fd) != 0) {
            fail("write", errno);
        }
    }
    finishedBytes_ = bytesWritten();
    std::FILE* stream = stream_;
    stream_ = nullptr;
    finished_ = true;
    // Close reports delayed write errors (full disk on network file systems).
    if (std::fclose(stream) != 0) {
        fail("write", errno);
    }
}

void OutputFile::commit() {
    finish();
    const CleanupSignalsBlocked blocked;
    putInPlace();
}

void OutputFile::putInPlace() {
    if (kind_ == Kind::Stream || temporaryName_.empty()) {
        return;
    }
    if (kind_ == Kind::RewriteInPlace) {
        rewriteInPlace();
    } else if (renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) != 0) {
        fail("rename onto", errno);
    }
    UnregisterTemporary(cleanupSlot_);
    cleanupSlot_ = -1;
    temporaryName_.clear();
    flushFolder();
}

// Copies the finished temporary file into the target itself, so that its
// other hard links see the new contents too, then removes the temporary.
void OutputFile::rewriteInPlace() {
    const int from = openat(folder_, temporaryName_.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        fail("write", errno);
    }
    const int to = openat(folder_, name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (to < 0) {
        const int error = errno;
        close(from);
        fail("write", error);
    }
    struct stat now {};
    int error = fstat(to, &now) != 0 ? errno : 0;
    bool touched = false;
    if (error == 0 && SameFile(now, existing_)) {
        error = CopyContents(from, to, finishedBytes_, touched);
        if (error == 0) {
            unlinkat(folder_, temporaryName_.c_str(), 0);
        }
    } else if (error == 0 &&
               renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) != 0) {
        error = errno;  // replaced by another file meanwhile: no link left to keep
    }
    close(from);
    if (close(to) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        return;
    }
    if (!touched) {
        fail("write", error);
    }
    discard();
    throw ToolError(
        "cannot write " + target_ + ": " + SystemErrorText(error) +
        "; rewriting it in place for its other hard links, it may be left partly written");
}

void OutputFile::flushFolder() {
    if (SyncToDisk(folder_) != 0) {
        fail("flush to disk the folder of", errno);
    }
}

void CommitTogether(std::initializer_list<OutputFile*> files) {
    for (OutputFile* file : files) {
        if (file) {
            file->finish();
        }
    }
    const CleanupSignalsBlocked blocked;
    for (OutputFile* file : files) {
        if (file) {
            file->commit();
        }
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
    finished_ = false;
    if (!temporaryName_.empty()) {
        unlinkat(folder_, temporaryName_.c_str(), 0);
        temporaryName_.clear();
    }
    UnregisterTemporary(cleanupSlot_);
    cleanupSlot_ = -1;
    if (folder_ >= 0) {
        close(folder_);
        folder_ = -1;
    }
}

}  // namespace gridmesh::tool
