// libpng reports errors through a callback that must not return. The trap
// keeps the message and jumps back to the setjmp of the function that made
// the libpng call; such functions create no C++ objects between their
// setjmp and the call, so the jump skips no destructor.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace gridmesh::tool {

struct PngErrorTrap {
    std::jmp_buf jump;
    char message[160] = "";
};

[[noreturn]] inline void TrapPngError(png_structp png, png_const_charp text) {
    auto* trap = static_cast<PngErrorTrap*>(png_get_error_ptr(png));
    std::snprintf(trap->message, sizeof trap->message, "%s", text);
    std::longjmp(trap->jump, 1);
}

inline void IgnorePngWarning(png_structp, png_const_charp) {}

}  // namespace gridmesh::tool
