/*
 * Error-text helpers: the C library's text for an errno code, and a message folded onto one line.
 */
#include "tools/gridmesh.h"

#include <cstring>

namespace gridmesh::tool {

std::string SystemErrorText(int code) { return std::strerror(code); }

std::string OneLine(std::string_view message) {
    std::string line;
    line.reserve(message.size());
    bool pendingBreak = false;
    for (char c : message) {
        if (c == '\n' || c == '\r') {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
                line.pop_back();
            }
            // A break sets pendingBreak only after text, so leading and trailing breaks add
            // nothing: "a \n  b\n" becomes "a b".
            pendingBreak = !line.empty();
            continue;
        }
        if (pendingBreak) {
            if (c == ' ' || c == '\t') {
                continue;  // indentation of the next line
            }
            line += ' ';
            pendingBreak = false;
        }
        line += c;
    }
    return line;
}

}  // namespace gridmesh::tool
