// Deliberately broken libraries that the boundary check must reject, one
// fault each, so a check that silently stops working is noticed.
#include <cstring>

#include "boundary/job_abi.h"

extern "C" {
__attribute__((visibility("default"))) void entry(const char*) __asm__(GRIDMESH_EXPORT_ENTRY_POINT);
__attribute__((visibility("default"))) void init(void*) __asm__(GRIDMESH_EXPORT_INITIALIZE);
__attribute__((visibility("default"))) void ext(void*) __asm__(
    GRIDMESH_EXPORT_INITIALIZE_EXTERNALS);
__attribute__((visibility("default"))) void statics() __asm__(GRIDMESH_EXPORT_INITIALIZE_STATICS);

void init(void*) {}
void ext(void*) {}
void statics() {}

#if defined(BROKEN_IMPORT)
volatile unsigned long sink;
void entry(const char* text) { sink = strlen(text); }
#elif defined(BROKEN_FMA)
volatile float sink;
void entry(const char*) {
    volatile float a = 2.0f, b = 3.0f, c = 4.0f;
    sink = a * b + c;
}
#else
void entry(const char*) {}
#endif

#if defined(BROKEN_EXPORT)
__attribute__((visibility("default"))) void extra_export() {}
#endif
}
