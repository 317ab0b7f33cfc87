// Error kinds of the gridmesh command and the exit code each one ends with.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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

// `message` as one line: each run of line breaks (and the white space around
// it) becomes a single space, and leading and trailing breaks are dropped, so
// every error stays the single "gridmesh: error: ..." line the command promises.
std::string OneLine(std::string_view message);

}  // namespace gridmesh::tool
