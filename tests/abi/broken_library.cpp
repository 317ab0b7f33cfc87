// Deliberately broken libraries that the boundary check must reject, one
// fault each, so a check that silently stops working is noticed.
#include <cstring>

extern "C" {
__attribute__((visibility("default"))) void entry(const char*) __asm__("c2ea85586f916effc3761abaabdf200d");
__attribute__((visibility("default"))) void init(void*) __asm__("native.initialize");
__attribute__((visibility("default"))) void ext(void*) __asm__(
    "native.initialize.externals.c2ea85586f916effc3761abaabdf200d");
__attribute__((visibility("default"))) void statics() __asm__(
    "native.initialize.statics.c2ea85586f916effc3761abaabdf200d");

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
