// The one test of a file's extension that the readers, the writers and the
// command line share.
#pragma once

#include <string_view>

namespace gridmesh::tool {

// True when the file name in `path` (the part after the last '/') ends in
// `extension` (such as ".png", given in lower case), in any case, with at
// least one character before it: "out/Terrain.GLB" has ".glb", "dir/.glb"
// and "a.glb/b" do not.
bool HasExtension(std::string_view path, std::string_view extension);

}  // namespace gridmesh::tool
