// Runs a program (the gridmesh command, or an independent reader of its
// files) with its stdout and stderr caught in one text.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/tool_test_support.h"

namespace gridmesh::tool::testing {

struct ProgramRun {
    int exitCode = -1;   // 127: the program could not be started
    std::string output;  // stdout and stderr
};

// Starts `program` (looked up in PATH unless it names a path) with stdout
// and stderr going to `log`.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The exit code of a started program; 128 + the signal that ended it.
inline int WaitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    ScratchDir capture;
    const std::string log = capture.file("log");
    ProgramRun run;
    run.exitCode = WaitFor(StartProgram(program, args, log));
    run.output = ReadBytes(log);
    return run;
}

inline ProgramRun RunGridmesh(const std::vector<std::string>& args) {
    return RunProgram(GRIDMESH_CLI_PATH, args);
}

}  // namespace gridmesh::tool::testing
