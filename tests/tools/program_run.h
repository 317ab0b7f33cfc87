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

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    ScratchDir capture;
    const std::string log = capture.file("log");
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
    int status = 0;
    waitpid(pid, &status, 0);
    ProgramRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = ReadBytes(log);
    return run;
}

inline ProgramRun RunGridmesh(const std::vector<std::string>& args) {
    return RunProgram(GRIDMESH_CLI_PATH, args);
}

}  // namespace gridmesh::tool::testing
