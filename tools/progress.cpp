/*
 * Draws one progress line, each draw overwriting the last with a carriage return and
 * erase-to-end-of-line. begin shows the label at once and resets the clock that update uses to
 * skip redraws within 100 ms of the last one.
 */
#include "tools/progress.h"

namespace gridmesh::tool {

void Progress::begin(const std::string& label) {
    label_ = label;
    lastDraw_ = std::chrono::steady_clock::now();
    draw("");
}

void Progress::update(double fraction) {
    if (!enabled_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    char percent[16];
    // The fraction is truncated, not rounded: 0.999 shows as 99%.
    std::snprintf(percent, sizeof percent, " %3d%%", int(fraction * 100.0));
    draw(percent);
}

void Progress::end() {
    if (!enabled_) {
        return;
    }
    // Carriage return and erase-to-end-of-line leave an empty line.
    std::fputs("\r\x1b[K", stream_);
    std::fflush(stream_);
}

void Progress::draw(const char* percent) {
    if (!enabled_) {
        return;
    }
    std::fprintf(stream_, "\r\x1b[K%s ...%s", label_.c_str(), percent);
    std::fflush(stream_);
}

}  // namespace gridmesh::tool
