/*
 * Refuses a run in which an output names the same file as an input or as an earlier output. Each
 * path is reduced to a FileIdentity with stat. Inputs that cannot be examined are dropped, and an
 * output that does not exist yet is identified by its folder and its name after following links.
 * Each output is compared with every identity gathered so far and is then added itself, so two
 * outputs clash as well as an output and an input.
 */
#include "tools/outputs/same_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "tools/gridmesh.h"
#include "tools/outputs/file_path.h"

namespace gridmesh::tool {
namespace {

// A file by device and inode or, for one that does not exist yet, by its
// folder's device and inode and its name there.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> IdentityOf(const std::string& path, bool mayBeNew) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return FileIdentity{info.st_dev, info.st_ino, ""};
    }
    // Inputs (mayBeNew false), and any failure other than a missing file, give no identity.
    if (!mayBeNew || errno != ENOENT) {
        return std::nullopt;
    }
    const std::string file = FollowLinks(path, path);
    // The folder must exist; otherwise there is nothing to compare and the output file reports the
    // failure.
    if (stat(DirectoryOf(file).c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino, FileNameOf(file)};
}

}  // namespace

void RequireSeparateOutputs(const std::vector<NamedFile>& inputs,
                            const std::vector<NamedFile>& outputs) {
    std::vector<std::pair<const NamedFile*, FileIdentity>> seen;
    for (const NamedFile& input : inputs) {
        if (input.path.empty()) {
            continue;
        }
        if (auto identity = IdentityOf(input.path, false)) {
            seen.emplace_back(&input, *identity);
        }
    }
    for (const NamedFile& output : outputs) {
        if (output.path.empty()) {
            continue;
        }
        const std::optional<FileIdentity> identity = IdentityOf(output.path, true);
        if (!identity) {
            continue;  // left for the output file to report
        }
        for (const auto& [earlier, earlierIdentity] : seen) {
            // Equal device, inode and name; for existing files the name is empty on both sides.
            if (earlierIdentity == *identity) {
                throw ToolError("the " + output.role + " " + output.path +
                                " is the same file as the " + earlier->role + " " + earlier->path +
                                "; nothing was read or written");
            }
        }
        // Added after the comparison, so an output never matches itself.
        seen.emplace_back(&output, *identity);
    }
}

}  // namespace gridmesh::tool
