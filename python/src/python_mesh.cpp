#include "python/src/python_mesh.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "tools/gridmesh.h"
#include "tools/inputs/georeference.h"
#include "tools/inputs/nodata_fill.h"
#include "tools/options.h"
#include "tools/outputs/glb_compress.h"
#include "tools/outputs/mesh_writer.h"
#include "tools/outputs/output_file.h"
#include "tools/outputs/stl_writer.h"
#include "tools/outputs/terrain_image.h"
#include "tools/outputs/threemf_writer.h"
#include "tools/stages/mesh_check.h"
#include "tools/stages/solid_base.h"
#include "tools/stages/tangent_bake.h"
#include "tools/stages/unused_vertices.h"

namespace gridmesh::python {
namespace {

using host::Float2;
using host::Float3;

// The job turns a cell on when bit 0 of its flag is set.
bool IsOn(uint8_t flag) { return (flag & 1u) != 0; }

std::optional<tool::ImagePlacement> PlacementOf(const std::optional<tool::Georeference>& geo) {
    if (!geo) {
        return std::nullopt;
    }
    return tool::PlacementOf(*geo);
}

// Sidecars first, then the image: an image newer than the call means all
// of its files are in place, as with the command.
void CommitImage(tool::OutputFile& image,
                 const std::vector<std::unique_ptr<tool::OutputFile>>& sidecars) {
    for (const auto& sidecar : sidecars) {
        sidecar->commit();
    }
    image.commit();
}

// The grid's own arrays in the writers' terms, with six entries a cell.
tool::MeshView FullGridView(const MeshedGrid& grid, std::span<const int32_t> cellTriangles) {
    const host::GridMesh& mesh = grid.host();
    return {grid.grid(), mesh.vertices(), mesh.uvs(), mesh.normals(), cellTriangles};
}

// The vertices the full grid's file keeps when some cells are off: copies,
// as the module's arrays must stay as they are.
struct UsedVertices {
    std::vector<Float3> vertices, normals;
    std::vector<Float2> uvs;
    std::vector<int32_t> triangles;

    explicit UsedVertices(const MeshedGrid& grid) {
        const host::GridMesh& mesh = grid.host();
        vertices.assign(mesh.vertices().begin(), mesh.vertices().end());
        normals.assign(mesh.normals().begin(), mesh.normals().end());
        uvs.assign(mesh.uvs().begin(), mesh.uvs().end());
        grid.cellTriangles(triangles);
        const size_t kept =
            size_t(tool::DropUnusedVertices(grid.grid(), vertices, uvs, normals, triangles));
        vertices.resize(kept);
        normals.resize(kept);
        uvs.resize(kept);
    }

    tool::MeshView view(GridSize grid) const { return {grid, vertices, uvs, normals, triangles}; }
};

// Scans in whole blocks of integer arithmetic, which the compiler
// vectorises (a fixed count, no exit and no branch inside), so a grid
// without nodata or holes costs a few milliseconds here rather than the
// cell-by-cell walks below. `mark` gives each value a word whose bit
// `flag` is set when the value is found; the marks are or-ed.
constexpr size_t kScanBlock = 4096;

template <typename Element, typename Mark>
bool AnyMarked(std::span<const Element> values, Mark mark, uint32_t flag) {
    size_t first = 0;
    for (; first + kScanBlock <= values.size(); first += kScanBlock) {
        uint32_t marks = 0;
        for (size_t k = 0; k < kScanBlock; ++k) {
            marks |= mark(values[first + k]);
        }
        if ((marks & flag) != 0) {
            return true;
        }
    }
    uint32_t marks = 0;
    for (size_t k = first; k < values.size(); ++k) {
        marks |= mark(values[k]);
    }
    return (marks & flag) != 0;
}

// A NaN's magnitude bits exceed infinity's: the difference is negative.
bool AnyNaN(std::span<const float> heights) {
    const auto mark = [](float h) {
        return 0x7F800000u - (std::bit_cast<uint32_t>(h) & 0x7FFFFFFFu);
    };
    return AnyMarked(heights, mark, 0x80000000u);
}

bool AnyOff(std::span<const uint8_t> flags) {
    return AnyMarked(
        flags, [](uint8_t flag) { return uint32_t(uint8_t(~flag)); }, 1u);
}

// The command's limits on one run's grid, checked before the host allocates.
int32_t CheckedWidth(GridSize grid) {
    tool::CheckSingleRunGridSize(grid, "heights");
    return grid.width;
}

}  // namespace

// As the command opens its inputs: several as a mosaic, an RGB-encoded
// PNG by its own reader, other rasters GDAL takes through GDAL.
OpenedRaster::OpenedRaster(const RasterSource& source) {
    const tool::SizeCheck check = tool::CheckSingleRunGridSize;
    const std::string& path = source.paths.at(0);
    description_.name = path;
    if (source.paths.size() > 1 ||
        (source.encoding == tool::HeightEncoding::Grey && tool::ReadsThroughGdal(path))) {
        auto raster = source.paths.size() > 1
                          ? tool::GdalRaster::OpenMosaic(source.paths, source.request, check)
                          : tool::GdalRaster::Open(path, source.request, check);
        description_.georeference = raster->georeference();
        reader_ = std::move(raster);
    } else {
        reader_ = tool::HeightmapReader::Open(path, source.rawSize, check, source.encoding);
    }
    description_.grid = reader_->size();
    // As the command without --scale: true scale where the CRS gives one.
    std::optional<Float3> scale;
    if (description_.georeference) {
        scale = tool::TrueScale(*description_.georeference);
    }
    description_.scale =
        scale.value_or(tool::DefaultScale(description_.grid, reader_->storesFloats()));
}

OpenedRaster::~OpenedRaster() = default;

void OpenedRaster::readInto(std::span<float> heights) {
    const size_t width = size_t(description_.grid.width);
    for (int32_t z = 0; z < description_.grid.depth; ++z) {
        reader_->readRow(heights.subspan(size_t(z) * width, width));
    }
}

MeshedGrid::MeshedGrid(GridSize grid, host::Float3 scale)
    : grid_(grid), mesh_(CheckedWidth(grid), grid.depth, scale) {}

void MeshedGrid::run(const host::JobLibrary& library, unsigned threads,
                     std::optional<host::ArrayId> readOnlyOutput) {
    // Nodata (NaN) cuts holes and is filled from its neighbours, so the
    // normals beside a hole stay true, as in the command.
    if (AnyNaN(mesh_.heights()) &&
        tool::CutNoDataHoles(grid_, mesh_.heights(), mesh_.quadFlags()) > 0) {
        tool::FillNoDataOrRefuse(grid_, mesh_.heights(), "heights");
    }
    if (readOnlyOutput) {
        mesh_.setReadOnly(*readOnlyOutput, true);
    }
    host::Run(library, mesh_, {.threads = threads, .batch = 0});
    tool::CheckMeshValues(FullGridView(*this, mesh_.triangles()), "heights");
    packTriangles();
}

// The run is over and only this object reads the host's triangles, so the
// on cells' entries are moved to the front in place rather than copied.
void MeshedGrid::packTriangles() {
    const std::span<const uint8_t> flags = mesh_.quadFlags();
    if (!AnyOff(flags)) {
        onCells_ = grid_.cells();
        return;
    }
    int32_t* entries = mesh_.rewritableOutputs().triangles.data();
    size_t packed = 0;
    for (size_t cell = 0; cell < flags.size(); ++cell) {
        if (!IsOn(flags[cell])) {
            continue;
        }
        if (packed != 6 * cell) {
            std::copy_n(entries + 6 * cell, 6, entries + packed);
        }
        packed += 6;
    }
    onCells_ = int64_t(packed / 6);
}

std::span<const int32_t> MeshedGrid::packedTriangles() const {
    return mesh_.triangles().first(size_t(onCells_) * 6);
}

std::span<const int32_t> MeshedGrid::cellTriangles(std::vector<int32_t>& storage) const {
    if (!hasHoles()) {
        return mesh_.triangles();
    }
    const std::span<const uint8_t> flags = mesh_.quadFlags();
    const int32_t* packed = mesh_.triangles().data();
    storage.assign(flags.size() * 6, 0);
    for (size_t cell = 0; cell < flags.size(); ++cell) {
        if (IsOn(flags[cell])) {
            std::copy_n(packed, 6, storage.data() + 6 * cell);
            packed += 6;
        }
    }
    return storage;
}

tool::HeightField MeshedGrid::heightField() const {
    tool::HeightField field{grid_, mesh_.heights(), mesh_.quadFlags(), mesh_.scale()};
    field.allCellsOn = !hasHoles();
    return field;
}

std::span<const Float3> Mesh::vertices() const {
    return simplified_ ? std::span<const Float3>(simplified_->vertices) : grid_->host().vertices();
}

std::span<const Float2> Mesh::uvs() const {
    return simplified_ ? std::span<const Float2>(simplified_->uvs) : grid_->host().uvs();
}

std::span<const Float3> Mesh::normals() const {
    return simplified_ ? std::span<const Float3>(simplified_->normals) : grid_->host().normals();
}

std::span<const int32_t> Mesh::triangles() const {
    if (!simplified_) {
        return grid_->packedTriangles();
    }
    // Vertex indices fit int32: the grid's samples do.
    const std::vector<uint32_t>& indices = simplified_->indices;
    return {reinterpret_cast<const int32_t*>(indices.data()), indices.size()};
}

Mesh Mesh::simplify(const tool::SimplifyLimits& limits) const {
    std::vector<int32_t> storage;
    const tool::MeshView full = FullGridView(*grid_, grid_->cellTriangles(storage));
    Mesh result(grid_);
    result.simplified_ = tool::SimplifyMesh(full, limits);
    result.limits_ = limits;
    return result;
}

void Mesh::hillshade(const tool::ShadeOptions& options, std::span<uint8_t> levels) const {
    const tool::HeightField field = grid_->heightField();
    const tool::ImageArea area{field, tool::WholeGrid(field.grid)};
    const auto fillRow = tool::HillshadeRows(area, options);
    const size_t width = size_t(field.grid.width);
    std::vector<float> row(width);
    for (int32_t z = 0; z < field.grid.depth; ++z) {
        fillRow(z, row.data());
        for (size_t x = 0; x < width; ++x) {
            levels[size_t(z) * width + x] = std::isnan(row[x]) ? 0 : uint8_t(row[x]);
        }
    }
}

void Mesh::writeHillshade(const tool::ShadeOptions& options, const std::string& path) const {
    const tool::HeightField field = grid_->heightField();
    const auto placement = PlacementOf(grid_->georeference());
    const tool::ImageArea area{field, tool::WholeGrid(field.grid),
                               placement ? &*placement : nullptr};
    tool::OutputFile out(path);
    CommitImage(out, tool::WriteHillshade(area, options, out));
}

void Mesh::normalMap(tool::NormalMapConvention convention, std::span<uint8_t> rgb) const {
    const tool::HeightField field = grid_->heightField();
    const std::span<const Float3> normals = grid_->host().normals();
    size_t at = 0;
    for (int32_t z = 0; z < field.grid.depth; ++z) {
        for (int32_t x = 0; x < field.grid.width; ++x, at += 3) {
            if (tool::IsHoleSample(field, x, z)) {
                rgb[at] = rgb[at + 1] = rgb[at + 2] = 0;
                continue;
            }
            const Float3 texel = tool::NormalMapTexel(normals[at / 3], convention);
            rgb[at] = tool::NormalComponentToByte(texel.x);
            rgb[at + 1] = tool::NormalComponentToByte(texel.y);
            rgb[at + 2] = tool::NormalComponentToByte(texel.z);
        }
    }
}

void Mesh::writeNormalMap(tool::NormalMapConvention convention, const std::string& path) const {
    const tool::HeightField field = grid_->heightField();
    const auto placement = PlacementOf(grid_->georeference());
    tool::OutputFile out(path);
    tool::WriteNormalMapWithHoles(
        field.grid, grid_->host().normals(), out, {}, convention,
        [&field](int32_t x, int32_t z) { return tool::IsHoleSample(field, x, z); },
        tool::AnyHoleSample(field, tool::WholeGrid(field.grid)));
    CommitImage(out, tool::PngSidecars(out, placement ? &*placement : nullptr));
}

namespace {

// The format by the extension, with the command's checks of the options.
tool::MeshFormat FormatFor(const std::string& path, const WriteOptions& options) {
    const std::optional<tool::MeshFormat> format = tool::MeshFormatForPath(path);
    if (!format) {
        throw tool::UsageError("cannot tell the mesh format from \"" + path +
                               "\": use .glb, .gltf, .ply, .obj, .stl or .3mf");
    }
    if (options.compress && *format != tool::MeshFormat::Glb) {
        throw tool::UsageError("compress applies only to .glb output");
    }
    if (options.printSize && !tool::IsPrintFormat(*format)) {
        throw tool::UsageError("print_size applies only to .stl and .3mf output");
    }
    return *format;
}

// The compressed file's position steps, as the command chooses them: from
// the lowest and highest heights of the on cells' corners (and the base's
// bottom), before any simplification.
tool::PositionSteps CompressionSteps(const MeshedGrid& grid, std::optional<float> base,
                                     std::optional<double> maxError) {
    const std::span<const Float3> vertices = grid.host().vertices();
    float low = INFINITY, high = -INFINITY;
    for (const int32_t entry : grid.packedTriangles()) {
        low = std::min(low, vertices[size_t(entry)].y);
        high = std::max(high, vertices[size_t(entry)].y);
    }
    if (!(low <= high)) {
        low = high = 0.0f;
    }
    if (base) {
        low -= *base;
    }
    return tool::PositionStepsFor(grid.grid(), grid.host().scale(), low, high, maxError);
}

}  // namespace

// What write() builds the file from, and the storage behind its view.
struct Mesh::FileMesh {
    std::vector<int32_t> cellTriangles;
    std::optional<UsedVertices> used;
    std::optional<tool::IndexedMesh> resimplified, solid;
    std::optional<tool::TangentSpaceMap> texture;
    std::vector<uint8_t> texturePng;
    std::optional<tool::PositionSteps> steps;
    float millimetresPerUnit = 1.0f;
    tool::MeshView view;
    tool::GltfPlacement placement;  // the georeference, as the command's asset extras
};

int64_t Mesh::write(const std::string& path, const WriteOptions& options) const {
    const tool::MeshFormat format = FormatFor(path, options);
    FileMesh file;
    if (options.compress) {
        file.steps =
            CompressionSteps(*grid_, options.base, limits_ ? limits_->maxError : std::nullopt);
    }
    const tool::IndexedMesh* simplified = simplifiedFor(file);
    const tool::MeshView surface = simplified ? simplified->view() : fullGrid(file);
    if (tool::IsPrintFormat(format) && options.printSize) {
        const double side = tool::LongestFootprintSide(surface);
        if (!(side > 0.0)) {
            throw tool::ToolError("cannot fit print_size: the mesh has no extent across");
        }
        file.millimetresPerUnit = float(double(*options.printSize) / side);
    }
    if (options.base) {
        file.solid = tool::AddSolidBase(surface, *options.base / file.millimetresPerUnit);
        file.view = file.solid->view();
    } else if (simplified) {
        file.view = surface;
        bakeNormalTexture(format, options, file);
    } else if (grid_->hasHoles()) {
        file.used.emplace(*grid_);
        file.view = file.used->view(grid_->grid());
    } else {
        file.view = surface;
    }
    if (grid_->georeference()) {
        file.placement.assetExtras =
            tool::GeoreferenceExtras(*grid_->georeference(), grid_->host().scale());
    }
    return writeFile(path, format, file, simplified);
}

tool::MeshView Mesh::fullGrid(FileMesh& file) const {
    return FullGridView(*grid_, grid_->cellTriangles(file.cellTriangles));
}

// A mesh simplified to an error is simplified again, within the error less
// half the compressed file's height step, as the command does so that the
// file as stored keeps the bound.
const tool::IndexedMesh* Mesh::simplifiedFor(FileMesh& file) const {
    if (!simplified_) {
        return nullptr;
    }
    if (!file.steps || !limits_->maxError) {
        return &*simplified_;
    }
    tool::SimplifyLimits limits = *limits_;
    *limits.maxError -= file.steps->step[1] / 2.0;
    file.resimplified = tool::SimplifyMesh(fullGrid(file), limits);
    return &*file.resimplified;
}

// As the command: a plain glTF simplified to an error carries the full
// grid's normals as a normal texture.
void Mesh::bakeNormalTexture(tool::MeshFormat format, const WriteOptions& options,
                             FileMesh& file) const {
    const bool gltf = format == tool::MeshFormat::Glb || format == tool::MeshFormat::Gltf;
    if (!gltf || !limits_->maxError || options.compress) {
        return;
    }
    file.texture = tool::BakeTangentSpaceMap(fullGrid(file), *simplified_, grid_->grid());
    file.texturePng = tool::EncodeRgbPng(file.texture->size, file.texture->rgb);
    file.view.tangents = file.texture->tangents;
    file.view.normalTexturePng = file.texturePng;
}

int64_t Mesh::writeFile(const std::string& path, tool::MeshFormat format, const FileMesh& file,
                        const tool::IndexedMesh* simplified) const {
    if (format == tool::MeshFormat::Gltf) {
        tool::OutputFile json(path);
        tool::OutputFile buffer(tool::GltfBufferPath(path));
        const std::string uri = std::filesystem::path(buffer.target()).filename().string();
        const int64_t triangles = tool::WriteGltf(file.view, json, buffer, uri, {}, file.placement);
        tool::CommitTogether({&buffer, &json});
        return triangles;
    }
    tool::OutputFile out(path);
    int64_t triangles = 0;
    if (file.steps) {
        const std::string& extras = file.placement.assetExtras;
        const tool::IndexedMesh* own = file.solid ? &*file.solid : simplified;
        triangles = own ? tool::WriteCompressedGlb(*own, *file.steps, out, extras).triangles
                        : tool::WriteCompressedGlb(file.view, tool::DrawingOrderOf(file.view),
                                                   *file.steps, out, extras)
                              .triangles;
    } else if (format == tool::MeshFormat::Stl) {
        triangles = tool::WriteStl(file.view, out, file.millimetresPerUnit);
    } else if (format == tool::MeshFormat::ThreeMf) {
        triangles = tool::Write3mf(file.view, out, file.millimetresPerUnit);
    } else {
        triangles = tool::WriteMesh(format, file.view, out, {}, file.placement);
    }
    out.commit();
    return triangles;
}

const host::JobLibrary& LibraryAt(const std::string& path) {
    // Never destroyed: the host's own registry of loaded libraries, a static
    // made after this one, would be gone before these at exit.
    static std::mutex guard;
    static auto* loaded = new std::map<std::string, std::unique_ptr<host::JobLibrary>>;
    const std::lock_guard lock(guard);
    auto& library = (*loaded)[path];
    if (!library) {
        library = std::make_unique<host::JobLibrary>(path);
    }
    return *library;
}

}  // namespace gridmesh::python
