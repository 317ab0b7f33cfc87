// Runs the gridmesh command as a child process and measures it: the peak
// resident memory (from wait4) and the wall-clock time. For the benchmarks
// that measure the command's memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace gridmesh::bench {

struct Measured {
    double peakMiB = 0, seconds = 0;
    double cpuSeconds = 0;  // user + system, the figure a shared machine moves least
    int exitCode = -1;
};

inline Measured RunCommand(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Measured measured;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return measured;
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    measured.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    measured.peakMiB = double(usage.ru_maxrss) / 1024.0;
    const auto toSeconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    measured.cpuSeconds = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    return measured;
}

// The host's six arrays for a square grid: heights, flags, positions,
// texture coordinates, normals, triangle entries.
inline double HostArrayMiB(int64_t side) {
    const int64_t samples = side * side, cells = (side - 1) * (side - 1);
    return double(samples * (4 + 12 + 8 + 12) + cells * (1 + 24)) / (1024.0 * 1024.0);
}

}  // namespace gridmesh::bench
