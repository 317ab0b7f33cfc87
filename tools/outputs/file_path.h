// Paths as the output files and the same-file check resolve them: the
// folder and name parts, and the file a chain of symbolic links ends at.
// For tools/outputs/ only.
#pragma once

#include <string>

namespace gridmesh::tool {

// The folder part of `path`: "." without one, "/" for the root.
std::string DirectoryOf(const std::string& path);
// The part of `path` after its last '/'.
std::string FileNameOf(const std::string& path);
// `path` with every symbolic link in its last part followed, even to a file
// that does not exist yet; links in the folders are left to the kernel.
// Throws ToolError naming `target` for a loop or an unreadable link.
std::string FollowLinks(const std::string& path, const std::string& target);

}  // namespace gridmesh::tool
