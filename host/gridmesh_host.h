// gridmesh reference host: loads a job library and runs its grid mesh job on
// worker threads, serving the five host services an engine would.
//
//   gridmesh::host::JobLibrary library(gridmesh::host::DefaultLibraryPath());
//   gridmesh::host::GridMesh mesh(width, depth, {1.0f, 40.0f, 1.0f});
//   fill mesh.heights() and mesh.quadFlags()
//   gridmesh::host::Run(library, mesh, {.threads = 0, .batch = 0});
//   read mesh.vertices(), mesh.uvs(), mesh.normals(), mesh.triangles()
//
// Failures throw: HostError for loading and setup, JobError (the exception
// type name and the library's exact message) for a failure inside the job.
//
// Threads: one JobLibrary may serve any number of runs at once, each on its
// own GridMesh; a GridMesh takes part in one run at a time, and its spans and
// setters are for the caller's thread between runs (invalidate and
// setReadOnly may also be called during a run). Moved-from objects may only
// be destroyed or assigned to.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace gridmesh::host {

struct Float2 {
    float x, y;
};
struct Float3 {
    float x, y, z;
};

// Loading or setup failed (missing file, missing export, bad grid size...).
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An exception raised inside the job: by native_abort or a safety check.
class JobError : public HostError {
public:
    JobError(std::string typeName, std::string message);
    const std::string& typeName() const { return typeName_; }
    const std::string& message() const { return message_; }

private:
    std::string typeName_;
    std::string message_;
};

// A loaded, initialised job library. Not copyable; one per path is enough.
// The path goes to dlopen as given (a name without a slash is searched for).
// Throws HostError naming the file, and the symbol where one is at fault,
// when the file cannot be loaded, lacks one of the four exports, or asks for
// a host service the host does not have. Objects on the same file share the
// loaded library, which is initialised once.
class JobLibrary {
public:
    explicit JobLibrary(const std::string& path);
    ~JobLibrary();
    JobLibrary(JobLibrary&&) noexcept;
    JobLibrary& operator=(JobLibrary&&) noexcept;
    JobLibrary(const JobLibrary&) = delete;
    JobLibrary& operator=(const JobLibrary&) = delete;

    const std::string& path() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The six arrays of one grid, owned by the host.
enum class ArrayId { Heights, QuadFlags, Vertices, Uvs, Normals, Triangles };

// Which bounds a view gets for each range: the whole array, or only the
// range's job indices [begin, end - 1] (clipped to the array). By default
// vertices, uvs and normals get JobRange; heights, quadFlags and triangles
// (written at 6c..6c+5, away from the job index) get Whole.
enum class ViewBounds { Whole, JobRange };

class GridMesh {
public:
    // Throws HostError when width or depth is below 1, or when width*depth or
    // 6*(width-1)*(depth-1) exceeds the signed 32-bit range.
    GridMesh(int32_t width, int32_t depth, Float3 scale = {1.0f, 1.0f, 1.0f});
    ~GridMesh();
    GridMesh(GridMesh&&) noexcept;
    GridMesh& operator=(GridMesh&&) noexcept;

    int32_t width() const;
    int32_t depth() const;
    int32_t sampleCount() const;  // width * depth
    int32_t cellCount() const;    // (width - 1) * (depth - 1)
    Float3 scale() const;
    void setScale(Float3 scale);

    // Inputs, filled by the caller before Run. All cells default to on.
    std::span<float> heights();
    std::span<uint8_t> quadFlags();
    // Outputs, written by Run.
    std::span<const Float3> vertices() const;
    std::span<const Float2> uvs() const;
    std::span<const Float3> normals() const;
    std::span<const int32_t> triangles() const;

    // The outputs handed over, writable, to a caller that rewrites the mesh
    // in place after a run rather than copying it (a command cutting a
    // tile's apron away, dropping unused vertices). The arrays stay this
    // object's: the spans live as long as it does, the read-only spans above
    // show what the caller left, and the next Run overwrites every element.
    // Like the spans above, for the caller's thread between runs.
    struct RewritableOutputs {
        std::span<Float3> vertices;
        std::span<Float2> uvs;
        std::span<Float3> normals;
        std::span<int32_t> triangles;
    };
    RewritableOutputs rewritableOutputs();

    // Gives the output arrays' pages back to the system: the outputs read
    // as zeros until a run writes them again. With RunRows, a caller that
    // keeps only some of each band's outputs holds one band's pages at a
    // time, not the whole grid's. For the caller's thread between runs.
    void discardOutputs();

    // Gives the cell flags' pages back to the system: every cell reads as
    // off until its flag is set again. A caller that knows every cell is
    // on and runs the job band by band (RunRows) sets each band's flags
    // before its run, and holds one band's flags rather than the grid's.
    // For the caller's thread between runs.
    void discardCellFlags();

    // Safety controls, as an engine's container would use them. A refused
    // access fails the run with System.InvalidOperationException naming the
    // array and the access. Heights and cell flags start read-only.
    void setViewBounds(ArrayId array, ViewBounds bounds);
    void setReadOnly(ArrayId array, bool readOnly);
    void invalidate(ArrayId array);  // dispose/resize: views issued before now fail

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The most worker threads a run takes, and so the most the command's
// --threads takes. Each worker is a thread with its own stack (8 MiB of
// address space each by default) and a record; 1024 is above the hardware
// threads of the largest machines today, so asking for more is a mistake,
// not a tuning, and the stacks stay within 8 GiB of address space.
inline constexpr unsigned kMaxThreads = 1024;

struct RunOptions {
    unsigned threads = 0;  // 0: the machine's cores; above kMaxThreads: HostError
    int32_t batch = 0;     // indices per range; 0: chosen from the grid and threads
                           // (about eight ranges per worker); negative: HostError
};

struct RunStats {
    unsigned threads = 0;
    int32_t batch = 0;
    uint64_t ranges = 0;  // ranges handed out, stolen ones included
    uint64_t steals = 0;  // times an idle worker took part of another's share
};

// Runs the job over every sample of `mesh`. Throws JobError on the first
// failure in any worker; the other workers stop taking ranges. Elements
// written before the failure stay written; both objects stay usable.
// The calling thread is worker 0; threads - 1 more are started for the run.
// Each worker first takes ranges from its own contiguous share of the
// indices, then steals from the others' remaining shares.
RunStats Run(const JobLibrary& library, GridMesh& mesh, const RunOptions& options = {});

// Runs the job over the samples of rows [firstRow, endRow) alone: their
// positions, texture coordinates and normals, and the triangles of the
// cells whose first corner they are, bit for bit what Run writes there (a
// normal reads the heights of the rows beside). The other outputs are left
// as they are. Throws HostError unless 0 <= firstRow <= endRow <= depth,
// and as Run does.
RunStats RunRows(const JobLibrary& library, GridMesh& mesh, int32_t firstRow, int32_t endRow,
                 const RunOptions& options = {});

// Where to load libgridmesh.so from: $GRIDMESH_LIBRARY, else libgridmesh.so
// beside the running program, else ../lib/gridmesh/libgridmesh.so from it
// (the install layout), else the build tree's copy for the tree's own tests,
// else the bare name (dlopen's search).
std::string DefaultLibraryPath();

}  // namespace gridmesh::host
