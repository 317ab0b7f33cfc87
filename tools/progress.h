// A one-line progress display on a terminal: "reading dem.png  42%".
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

class Progress {
public:
    // Draws on `stream` only when `enabled`; the command enables it when
    // stderr is a terminal and --quiet is not given.
    Progress(std::FILE* stream, bool enabled) : stream_(stream), enabled_(enabled) {}

    // Starts a stage; shows its label at once.
    void begin(const std::string& label);
    // Shows the stage's fraction done, at most ten times a second.
    void update(double fraction);
    // Clears the line for the next stage or the summary.
    void end();

private:
    void draw(const char* percent);

    std::FILE* stream_;
    bool enabled_;
    std::string label_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace gridmesh::tool
