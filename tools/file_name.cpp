/*
 * Tests whether the file name in a path ends in an extension, lower-casing the name's letters but
 * not the extension's, so only an extension given in lower case can match.
 */
#include "tools/gridmesh.h"

#include <cctype>

namespace gridmesh::tool {

bool HasExtension(std::string_view path, std::string_view extension) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Using <= rather than < requires at least one character before the extension, so a bare
    // ".glb" name is refused.
    if (name.size() <= extension.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - extension.size());
    for (size_t k = 0; k < tail.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(tail[k])) != extension[k]) {
            return false;
        }
    }
    return true;
}

}  // namespace gridmesh::tool
