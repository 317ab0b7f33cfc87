/* Prints the job library's export names from boundary/job_abi.h, so that the
 * version script and the boundary check never spell them out themselves.
 *   export_names map    a linker version script: the four names global
 *   export_names list   the four names, sorted byte by byte, one a line
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "boundary/job_abi.h"

static const char* const kNames[] = {
    GRIDMESH_EXPORT_INITIALIZE,
    GRIDMESH_EXPORT_INITIALIZE_EXTERNALS,
    GRIDMESH_EXPORT_INITIALIZE_STATICS,
    GRIDMESH_EXPORT_ENTRY_POINT,
};
enum { kNameCount = sizeof kNames / sizeof kNames[0] };

static int CompareNames(const void* a, const void* b) {
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

int main(int argc, char** argv) {
    const char* sorted[kNameCount];
    memcpy(sorted, kNames, sizeof kNames);
    qsort(sorted, kNameCount, sizeof sorted[0], CompareNames);

    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (int i = 0; i < kNameCount; ++i) {
            printf("%s\n", sorted[i]);
        }
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "map") == 0) {
        printf("/* Generated from boundary/job_abi.h: the four entry points, all else local. */\n");
        printf("{\n  global:\n");
        for (int i = 0; i < kNameCount; ++i) {
            printf("    \"%s\";\n", sorted[i]);
        }
        printf("  local:\n    *;\n};\n");
        return 0;
    }
    fprintf(stderr, "usage: export_names map|list\n");
    return 2;
}
