/* An engine's host in plain C, against an installed gridmesh: only the ABI
 * header, dlopen, and its own five services. Meshes a 3 x 3 grid with one
 * raised corner and one hole, checks the result, then restricts a view and checks that the
 * library's report reaches native_abort, which leaves by longjmp.
 * Usage: c_host LIBRARY.so   (exit 0: all as expected) */
#include <dlfcn.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <gridmesh/job_abi.h>

enum { kWidth = 3, kDepth = 3, kSamples = kWidth * kDepth, kCells = (kWidth - 1) * (kDepth - 1) };

/* One range per call of the entry point: the whole grid, then none. */
typedef struct WorkRanges {
    int handedOut;
} WorkRanges;

static uint32_t gLiveVersion = 0; /* one live word serves every array here */
static jmp_buf gAbortTarget;
static char gAbortType[128];
static char gAbortMessage[256];
static int gFailures = 0;

static void NativeAbort(const char* typeName, const char* message) {
    snprintf(gAbortType, sizeof gAbortType, "%s", typeName);
    snprintf(gAbortMessage, sizeof gAbortMessage, "%s", message);
    longjmp(gAbortTarget, 1);
}

static uint8_t GetWorkStealingRange(void* workRanges, int32_t workerIndex, int32_t* begin,
                                    int32_t* end) {
    WorkRanges* ranges = (WorkRanges*)workRanges;
    (void)workerIndex;
    if (ranges->handedOut) {
        return 0;
    }
    ranges->handedOut = 1;
    *begin = 0;
    *end = kSamples;
    return 1;
}

/* Bounds are set by the host before the call; nothing to narrow per range. */
static void PatchViewBounds(void* rangePatchData, GridMeshJob* job, int32_t begin, int32_t count) {
    (void)rangePatchData, (void)job, (void)begin, (void)count;
}

static void RefuseAccess(void* safetyHandleCopy) {
    (void)safetyHandleCopy;
    NativeAbort("System.InvalidOperationException", "access refused");
}

static void* Resolve(const char* name) {
    if (strcmp(name, GRIDMESH_SERVICE_NATIVE_ABORT) == 0) {
        return (void*)NativeAbort;
    }
    if (strcmp(name, GRIDMESH_SERVICE_GET_WORK_STEALING_RANGE) == 0) {
        return (void*)GetWorkStealingRange;
    }
    if (strcmp(name, GRIDMESH_SERVICE_PATCH_VIEW_BOUNDS) == 0) {
        return (void*)PatchViewBounds;
    }
    if (strcmp(name, GRIDMESH_SERVICE_CHECK_READ_ACCESS) == 0 ||
        strcmp(name, GRIDMESH_SERVICE_CHECK_WRITE_ACCESS) == 0) {
        return (void*)RefuseAccess;
    }
    fprintf(stderr, "c_host: library asked for unknown service '%s'\n", name);
    ++gFailures;
    return NULL;
}

static GridMeshArrayView View(void* data, int32_t length) {
    GridMeshArrayView view;
    memset(&view, 0, sizeof view);
    view.data = data;
    view.length = length;
    view.minIndex = 0;
    view.maxIndex = length - 1;
    view.safety.versionCell = &gLiveVersion;
    view.safety.version = 0;
    return view;
}

static void Expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "c_host: FAILED: %s\n", what);
        ++gFailures;
    }
}

/* Runs the entry point once over the whole grid; 1 when native_abort was called. */
static int RunJob(GridMeshEntryPointFn entry, GridMeshJob* job) {
    WorkRanges ranges = {0};
    if (setjmp(gAbortTarget) != 0) {
        return 1;
    }
    entry(job, NULL, NULL, &ranges, 0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_host LIBRARY.so\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    /* dlsym gives a data pointer; POSIX guarantees it converts to a function. */
    GridMeshInitializeFn initialize;
    GridMeshEntryPointFn entry;
    *(void**)&initialize = dlsym(library, GRIDMESH_EXPORT_INITIALIZE);
    *(void**)&entry = dlsym(library, GRIDMESH_EXPORT_ENTRY_POINT);
    if (initialize == NULL || entry == NULL) {
        fprintf(stderr, "c_host: missing export\n");
        return 1;
    }
    initialize(Resolve);

    float heights[kSamples] = {0, 0, 0, 0, 0, 0, 0, 0, 0.5f};
    uint8_t quadFlags[kCells] = {1, 1, 1, 0}; /* cell (1, 1) is a hole */
    GridMeshFloat3 vertices[kSamples];
    GridMeshFloat2 uvs[kSamples];
    GridMeshFloat3 normals[kSamples];
    int32_t triangles[6 * kCells];

    GridMeshJob job;
    memset(&job, 0, sizeof job);
    job.heights = View(heights, kSamples);
    job.quadFlags = View(quadFlags, kCells);
    job.width = kWidth;
    job.depth = kDepth;
    job.scale.x = 2.0f, job.scale.y = 4.0f, job.scale.z = 1.0f;
    job.vertices = View(vertices, kSamples);
    job.uvs = View(uvs, kSamples);
    job.normals = View(normals, kSamples);
    job.triangles = View(triangles, 6 * kCells);

    Expect(RunJob(entry, &job) == 0, "the run completes");
    Expect(vertices[8].x == 4.0f && vertices[8].y == 2.0f && vertices[8].z == 2.0f,
           "sample (2, 2) at (4, 2, 2): x and height scaled");
    Expect(uvs[5].x == 1.0f && uvs[5].y == 0.5f, "uv of sample (2, 1) is (1, 0.5)");
    Expect(normals[0].x == 0.0f && normals[0].y == 1.0f && normals[0].z == 0.0f,
           "sample (0, 0), flat around it, has normal (0, 1, 0)");
    static const int32_t kFirstCell[6] = {0, 4, 1, 0, 3, 4};
    Expect(memcmp(triangles, kFirstCell, sizeof kFirstCell) == 0, "cell 0's two triangles");
    static const int32_t kHole[6] = {0, 0, 0, 0, 0, 0};
    Expect(memcmp(triangles + 18, kHole, sizeof kHole) == 0, "the hole gets six zeros");

    /* A view that may not reach its last element: the library reports it. */
    job.triangles.maxIndex = 6 * kCells - 2;
    Expect(RunJob(entry, &job) == 1, "a restricted view ends the run in native_abort");
    Expect(strcmp(gAbortType, "System.IndexOutOfRangeException") == 0, gAbortType);
    static const char kReport[] = "Index 23 is out of restricted parallel-for range [0...22]";
    Expect(strncmp(gAbortMessage, kReport, sizeof kReport - 1) == 0, gAbortMessage);

    dlclose(library);
    if (gFailures == 0) {
        printf("c_host: 3 x 3 grid meshed, out-of-range report received\n");
    }
    return gFailures == 0 ? 0 : 1;
}
