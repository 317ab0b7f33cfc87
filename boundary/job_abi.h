/* The grid mesh job's whole binary boundary, for the library and any host.
 *
 * Compiles as C11 and as C++. It states:
 *   - the job record (GridMeshJob, 312 bytes) with its array views
 *     (GridMeshArrayView, 48 bytes) and safety handles (GridMeshSafetyHandle,
 *     16 bytes), their layouts asserted;
 *   - the five services a host serves, by signature and by the name the
 *     library asks its resolver for;
 *   - the four exports, by signature and by name; the job's hash is written
 *     here once and every export name is built from it.
 * Records are little-endian with 64-bit pointers and natural alignment.
 *
 * A host loads the library, calls GRIDMESH_EXPORT_INITIALIZE with its
 * resolver (which must answer all five service names), then calls
 * GRIDMESH_EXPORT_ENTRY_POINT from each worker with the record's address.
 * The library only reads the record; it writes the four output arrays.
 *
 * Alignment: the library writes every array exactly at any address, but is
 * fastest when each array's data starts at a multiple of 64 bytes (a cache
 * line); a multiple of 4 (a float's alignment) costs little. Elsewhere, the
 * streamed outputs (below) move their first and last bytes singly.
 *
 * Stack: the entry point uses under 17 KiB of the calling thread's stack
 * (about 16 KiB measured) when it streams a job's outputs past the cache: with
 * the AVX2 or AVX-512F kernel, where the CPU is one on which streaming was
 * measured to pay, and the whole grid's outputs (32 bytes a sample, 24 a
 * cell) are larger than its last-level cache. Then 15 KiB of it is one
 * staging frame. Otherwise it uses under 2 KiB (about 1.2 KiB measured), plus
 * the frames of a host service it calls (a check, or native_abort and the
 * host's unwinding). A worker's pthread stack size also holds the C
 * library's thread descriptor and static TLS (glibc: 4.4 KiB for a small C
 * program, more with the host's own thread_local data), and with some C
 * libraries (glibc before 2.27) the guard page: so a 16 or 20 KiB worker
 * stack faults on large grids only. Give workers at least 32 KiB plus the
 * host's own frames and TLS; 64 KiB is ample.
 */
#ifndef GRIDMESH_JOB_ABI_H
#define GRIDMESH_JOB_ABI_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define GRIDMESH_ABI_ASSERT(condition, what) static_assert(condition, what)
#define GRIDMESH_ABI_ALIGNOF(type) alignof(type)
extern "C" {
#else
#include <stddef.h>
#include <stdint.h>
#define GRIDMESH_ABI_ASSERT(condition, what) _Static_assert(condition, what)
#define GRIDMESH_ABI_ALIGNOF(type) _Alignof(type)
#endif

/* ---- Names ------------------------------------------------------------ */

/* The job's 32-digit hash: part of three export names, the fourth whole. */
#define GRIDMESH_JOB_HASH "c2ea85586f916effc3761abaabdf200d"

#define GRIDMESH_EXPORT_INITIALIZE "native.initialize"
#define GRIDMESH_EXPORT_INITIALIZE_EXTERNALS "native.initialize.externals." GRIDMESH_JOB_HASH
#define GRIDMESH_EXPORT_INITIALIZE_STATICS "native.initialize.statics." GRIDMESH_JOB_HASH
#define GRIDMESH_EXPORT_ENTRY_POINT GRIDMESH_JOB_HASH

/* Service names, in the order the library asks for them. */
#define GRIDMESH_SERVICE_NATIVE_ABORT "native_abort"
#define GRIDMESH_SERVICE_GET_WORK_STEALING_RANGE "Host.Jobs.RangeScheduler::GetWorkStealingRange"
#define GRIDMESH_SERVICE_PATCH_VIEW_BOUNDS "Host.Jobs.RangeScheduler::PatchViewBounds"
#define GRIDMESH_SERVICE_CHECK_READ_ACCESS "Host.Collections.SafetyHandle::CheckReadAccess"
#define GRIDMESH_SERVICE_CHECK_WRITE_ACCESS "Host.Collections.SafetyHandle::CheckWriteAccess"

/* ---- Records ---------------------------------------------------------- */

typedef struct GridMeshFloat2 {
    float x, y;
} GridMeshFloat2;

typedef struct GridMeshFloat3 {
    float x, y, z;
} GridMeshFloat3;

/* The host's safety record inside every view. */
typedef struct GridMeshSafetyHandle {
    uint32_t* versionCell; /* the host's live version word for the array */
    int32_t version;       /* version under which this view was issued */
    int32_t tag;           /* opaque to the library, handed back to the host */
} GridMeshSafetyHandle;

/* A view of one host array. Padding and reserved bytes are real members so
 * that a by-value copy carries all 48 bytes. */
typedef struct GridMeshArrayView {
    void* data;       /* element 0 */
    int32_t length;   /* elements in the array; read only by the report */
    int32_t minIndex; /* lowest index this view may touch */
    int32_t maxIndex; /* highest index this view may touch (inclusive) */
    int32_t padding;  /* never read */
    GridMeshSafetyHandle safety;
    uint8_t reserved[8]; /* host-owned, never read or written by the library */
} GridMeshArrayView;

/* The job record, laid out and owned by the host. Sample (x, z) is index
 * x + z*width; cell (x, z) is index c = x + z*(width-1), its flag is byte c
 * of quadFlags and its triangles are entries 6c..6c+5. */
typedef struct GridMeshJob {
    GridMeshArrayView heights;   /* float, read */
    GridMeshArrayView quadFlags; /* uint8_t, read: bit 0 set = two triangles */
    int32_t width;               /* samples per row (x), at least 1 */
    int32_t depth;               /* rows (z) */
    GridMeshFloat3 scale;        /* multipliers of x, height and z */
    uint32_t padding;            /* never read */
    GridMeshArrayView vertices;  /* GridMeshFloat3, written */
    GridMeshArrayView uvs;       /* GridMeshFloat2, written */
    GridMeshArrayView normals;   /* GridMeshFloat3, written */
    GridMeshArrayView triangles; /* int32_t, written */
} GridMeshJob;

GRIDMESH_ABI_ASSERT(sizeof(GridMeshFloat2) == 8 && GRIDMESH_ABI_ALIGNOF(GridMeshFloat2) == 4,
                    "float2");
GRIDMESH_ABI_ASSERT(sizeof(GridMeshFloat3) == 12 && GRIDMESH_ABI_ALIGNOF(GridMeshFloat3) == 4,
                    "float3");

GRIDMESH_ABI_ASSERT(sizeof(GridMeshSafetyHandle) == 16, "safety handle size");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshSafetyHandle, versionCell) == 0, "versionCell");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshSafetyHandle, version) == 8, "version");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshSafetyHandle, tag) == 12, "tag");

GRIDMESH_ABI_ASSERT(sizeof(GridMeshArrayView) == 48, "array view size");
GRIDMESH_ABI_ASSERT(GRIDMESH_ABI_ALIGNOF(GridMeshArrayView) == 8, "array view alignment");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, data) == 0, "data");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, length) == 8, "length");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, minIndex) == 12, "minIndex");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, maxIndex) == 16, "maxIndex");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, padding) == 20, "view padding");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, safety) == 24, "safety");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshArrayView, reserved) == 40, "reserved");

GRIDMESH_ABI_ASSERT(sizeof(GridMeshJob) == 312, "job record size");
GRIDMESH_ABI_ASSERT(GRIDMESH_ABI_ALIGNOF(GridMeshJob) == 8, "job record alignment");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, heights) == 0, "heights");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, quadFlags) == 48, "quadFlags");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, width) == 96, "width");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, depth) == 100, "depth");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, scale) == 104, "scale");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, padding) == 116, "record padding");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, vertices) == 120, "vertices");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, uvs) == 168, "uvs");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, normals) == 216, "normals");
GRIDMESH_ABI_ASSERT(offsetof(GridMeshJob, triangles) == 264, "triangles");

/* ---- Host services ---------------------------------------------------- */

/* native_abort: raises the named exception in the host; never returns. */
typedef void (*GridMeshNativeAbortFn)(const char* typeName, const char* message);
/* GetWorkStealingRange: true (low byte) when the host wrote the next range
 * [*begin, *end); false when none is left. */
typedef uint8_t (*GridMeshGetWorkStealingRangeFn)(void* workRanges, int32_t workerIndex,
                                                  int32_t* begin, int32_t* end);
/* PatchViewBounds: sets the views' bounds for the range [begin, begin+count). */
typedef void (*GridMeshPatchViewBoundsFn)(void* rangePatchData, GridMeshJob* job, int32_t begin,
                                          int32_t count);
/* CheckReadAccess / CheckWriteAccess: given the address of a copy of a
 * view's GridMeshSafetyHandle; raises, or returns and the access goes ahead. */
typedef void (*GridMeshCheckAccessFn)(void* safetyHandleCopy);

/* Maps a service name to its address. */
typedef void* (*GridMeshHostResolver)(const char* name);

/* ---- Exports ---------------------------------------------------------- */

/* GRIDMESH_EXPORT_INITIALIZE and GRIDMESH_EXPORT_INITIALIZE_EXTERNALS. */
typedef void (*GridMeshInitializeFn)(GridMeshHostResolver resolver);
/* GRIDMESH_EXPORT_INITIALIZE_STATICS. */
typedef void (*GridMeshInitializeStaticsFn)(void);
/* GRIDMESH_EXPORT_ENTRY_POINT: the parallel-for entry, one call per worker.
 * Stack: under 17 KiB when outputs stream, else under 2 KiB (see top). */
typedef void (*GridMeshEntryPointFn)(void* job, void* ignored, void* rangePatchData,
                                     void* workRanges, int32_t workerIndex);

#undef GRIDMESH_ABI_ASSERT
#undef GRIDMESH_ABI_ALIGNOF

#ifdef __cplusplus
} /* extern "C" */

/* The library's own spelling of the shared types. */
namespace gridmesh {
using GridMeshJob = ::GridMeshJob;
using ArrayView = ::GridMeshArrayView;
using SafetyHandle = ::GridMeshSafetyHandle;
using float2 = ::GridMeshFloat2;
using float3 = ::GridMeshFloat3;
using NativeAbortFn = ::GridMeshNativeAbortFn;
using GetWorkStealingRangeFn = ::GridMeshGetWorkStealingRangeFn;
using PatchViewBoundsFn = ::GridMeshPatchViewBoundsFn;
using CheckAccessFn = ::GridMeshCheckAccessFn;
using HostResolver = ::GridMeshHostResolver;
}  // namespace gridmesh
#endif

#endif /* GRIDMESH_JOB_ABI_H */
