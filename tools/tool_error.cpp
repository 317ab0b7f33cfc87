#include "tool_error.h"

#include <cstring>

namespace gridmesh::tool {

std::string SystemErrorText(int code) { return std::strerror(code); }

}  // namespace gridmesh::tool
