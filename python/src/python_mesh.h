// The Python module's meshes, apart from the binding layer: a grid meshed
// by the reference host, or a mesh simplified from one, and what the
// command does with them (images, simplification, files), through the
// command's own readers, stages and writers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"
#include "tools/outputs/hillshade.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/normal_map.h"
#include "tools/stages/simplify.h"

namespace gridmesh::python {

using tool::GridSize;

// A raster read as the command reads it: heights row by row (NaN where
// nodata), the scale the command would mesh it at and its georeference.
struct RasterHeights {
    GridSize grid;
    host::Float3 scale{};
    std::optional<tool::Georeference> georeference;
    std::string name;  // for messages
};

// Which file a raster comes from, and which part of it.
struct RasterSource {
    std::vector<std::string> paths;  // more than one: a mosaic
    tool::RasterRequest request;
    std::optional<GridSize> rawSize;  // headerless .r16, .r32, .f32
    tool::HeightEncoding encoding = tool::HeightEncoding::Grey;
};

// A raster opened as the command opens it (GDAL, or the heightmap readers),
// its size checked, so that the caller can allocate its heights and have
// them read. Throws ToolError or UsageError.
class OpenedRaster {
public:
    explicit OpenedRaster(const RasterSource& source);
    ~OpenedRaster();
    const RasterHeights& description() const { return description_; }
    void readInto(std::span<float> heights);

private:
    std::unique_ptr<tool::HeightmapReader> reader_;
    RasterHeights description_;
};

// The host's arrays of one grid, meshed once. The triangles are kept as the
// files have them, with off cells left out: the on cells' six entries, in
// cell order, at the front of the host's array.
class MeshedGrid {
public:
    MeshedGrid(GridSize grid, host::Float3 scale);

    host::GridMesh& host() { return mesh_; }
    const host::GridMesh& host() const { return mesh_; }
    GridSize grid() const { return grid_; }
    std::optional<tool::Georeference>& georeference() { return georeference_; }

    // Cuts holes at NaN heights and fills them as the command does, runs the
    // job, checks its values and packs the triangles. `readOnlyOutput` makes
    // one output array read-only first, so that the job fails (for tests).
    // Throws host::JobError, HostError or ToolError.
    void run(const host::JobLibrary& library, unsigned threads,
             std::optional<host::ArrayId> readOnlyOutput = std::nullopt);

    // On cells' entries, six each, at the front of the host's array.
    std::span<const int32_t> packedTriangles() const;
    int64_t onCells() const { return onCells_; }
    bool hasHoles() const { return onCells_ != grid_.cells(); }

    // Six entries for every cell (zeros for off ones) as the job wrote them:
    // the host's array itself when no cell is off, else `storage`, filled.
    std::span<const int32_t> cellTriangles(std::vector<int32_t>& storage) const;

    tool::HeightField heightField() const;

private:
    void packTriangles();

    GridSize grid_;
    // The host gives its input arrays (heights, cell flags) to non-const
    // callers only; reading them is all a const MeshedGrid does.
    mutable host::GridMesh mesh_;
    std::optional<tool::Georeference> georeference_;
    int64_t onCells_ = 0;
};

// The command's options for the mesh file.
struct WriteOptions {
    // --base: a solid whose bottom lies this far below the lowest height, in
    // mesh units, or in print millimetres for STL and 3MF.
    std::optional<float> base;
    std::optional<float> printSize;  // --print-size: the longer side, in millimetres
    bool compress = false;           // --compress: GLB only
};

// A mesh as the module hands it out: the grid's own, or simplified from it.
class Mesh {
public:
    explicit Mesh(std::shared_ptr<MeshedGrid> grid) : grid_(std::move(grid)) {}

    MeshedGrid& grid() const { return *grid_; }
    const tool::IndexedMesh* simplified() const { return simplified_ ? &*simplified_ : nullptr; }

    std::span<const host::Float3> vertices() const;
    std::span<const host::Float2> uvs() const;
    std::span<const host::Float3> normals() const;
    std::span<const int32_t> triangles() const;  // three per triangle

    // A new mesh simplified from the full grid, as --max-error and
    // --max-triangles do. Throws ToolError.
    Mesh simplify(const tool::SimplifyLimits& limits) const;

    // The grid's hillshade (grey levels 1 to 255, 0 at holes), as
    // --hillshade computes it, into `levels` (one byte a sample).
    void hillshade(const tool::ShadeOptions& options, std::span<uint8_t> levels) const;
    void writeHillshade(const tool::ShadeOptions& options, const std::string& path) const;
    // The grid's normal map, three bytes a sample (0 at holes), as
    // --normal-map computes it.
    void normalMap(tool::NormalMapConvention convention, std::span<uint8_t> rgb) const;
    void writeNormalMap(tool::NormalMapConvention convention, const std::string& path) const;

    // Writes the mesh as the command writes it to `path` (the format by its
    // extension) with the options given. Returns the number of triangles
    // written. Throws ToolError or UsageError.
    int64_t write(const std::string& path, const WriteOptions& options = {}) const;

private:
    struct FileMesh;
    tool::MeshView fullGrid(FileMesh& file) const;
    const tool::IndexedMesh* simplifiedFor(FileMesh& file) const;
    void bakeNormalTexture(tool::MeshFormat format, const WriteOptions& options,
                           FileMesh& file) const;
    int64_t writeFile(const std::string& path, tool::MeshFormat format, const FileMesh& file,
                      const tool::IndexedMesh* simplified) const;

    std::shared_ptr<MeshedGrid> grid_;
    std::optional<tool::IndexedMesh> simplified_;
    std::optional<tool::SimplifyLimits> limits_;  // what it was simplified to
};

// The job library shipped beside the module, loaded once.
const host::JobLibrary& LibraryAt(const std::string& path);

}  // namespace gridmesh::python
