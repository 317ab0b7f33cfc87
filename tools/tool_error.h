// Error kinds of the gridmesh command and the exit code each one ends with.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace gridmesh::tool {

// Bad input file, unwritable output, a failed run: exit status 1.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that makes no sense (detected after parsing): exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Text of errno `code`, for messages about files.
std::string SystemErrorText(int code);

}  // namespace gridmesh::tool
