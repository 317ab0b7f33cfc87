// Runs a command (gridmesh, node) as a child process and measures it: the
// peak resident memory (from wait4), the wall-clock and CPU time, and what it
// printed when asked. For the benchmarks that measure whole runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace gridmesh::bench {

struct Measured {
    double peakMiB = 0, seconds = 0;
    double cpuSeconds = 0;  // user + system, the figure a shared machine moves least
    int exitCode = -1;
    std::string output;  // its standard output, when kept in a file
};

// `program` is looked up on PATH unless it names a file; with `stdoutPath`
// the child's standard output goes there and comes back in `output`.
inline Measured RunCommand(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdoutPath = {}) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    Measured measured;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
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
    if (!stdoutPath.empty()) {
        std::ifstream in(stdoutPath);
        std::stringstream text;
        text << in.rdbuf();
        measured.output = text.str();
    }
    return measured;
}

// The host's six arrays for a square grid: heights, flags, positions,
// texture coordinates, normals, triangle entries.
inline double HostArrayMiB(int64_t side) {
    const int64_t samples = side * side, cells = (side - 1) * (side - 1);
    return double(samples * (4 + 12 + 8 + 12) + cells * (1 + 24)) / (1024.0 * 1024.0);
}

}  // namespace gridmesh::bench
