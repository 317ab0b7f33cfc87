// Refusing a run whose outputs would overwrite its inputs or one another,
// checked before anything is read or written.
#pragma once

#include <string>
#include <vector>

namespace gridmesh::tool {

// A file named on the command line, with its role for messages ("input").
struct NamedFile {
    std::string role;
    std::string path;  // empty: not given, skipped
};

// Throws ToolError when an output is the same file as an input or as another
// output: same device and inode after following links or, for an output
// that does not exist yet, the same name in the same folder. Inputs that
// cannot be examined are left to their readers to report.
void RequireSeparateOutputs(const std::vector<NamedFile>& inputs,
                            const std::vector<NamedFile>& outputs);

}  // namespace gridmesh::tool
