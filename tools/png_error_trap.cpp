/*
 * Turns a libpng error into a jump back to the PngErrorTrap set as the error pointer, with its
 * message copied. Warnings are dropped.
 */
#include <png.h>

#include <cstdio>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

void TrapPngError(png_struct_def* png, const char* text) {
    auto* trap = static_cast<PngErrorTrap*>(png_get_error_ptr(png));
    std::snprintf(trap->message, sizeof trap->message, "%s", text);
    std::longjmp(trap->jump, 1);
}

void IgnorePngWarning(png_struct_def*, const char*) {}

}  // namespace gridmesh::tool
