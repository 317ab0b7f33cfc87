/*
 * Maps an output path's extension to a mesh format and sends a mesh to that format's writer, each
 * of which returns its triangle count; CountTriangles gives that same count before writing.
 */
#include "tools/outputs/mesh_writer.h"

#include "tools/gridmesh.h"
#include "tools/outputs/stl_writer.h"
#include "tools/outputs/threemf_writer.h"

namespace gridmesh::tool {

int64_t CountTriangles(const MeshView& mesh) {
    // A non-empty triangle list takes precedence: three indices per triangle, so 12 entries count
    // as 4 triangles.
    if (!mesh.triangleList.empty()) {
        return int64_t(mesh.triangleList.size() / 3);
    }
    int64_t count = 0;
    // Without a list, each cell ForEachOnCell visits holds two triangles, so 5 such cells count as
    // 10.
    ForEachOnCell(mesh.triangles, [&](const int32_t*) { count += 2; });
    return count;
}

std::optional<MeshFormat> MeshFormatForPath(std::string_view path) {
    if (HasExtension(path, ".glb")) {
        return MeshFormat::Glb;
    }
    if (HasExtension(path, ".gltf")) {
        return MeshFormat::Gltf;
    }
    if (HasExtension(path, ".ply")) {
        return MeshFormat::Ply;
    }
    if (HasExtension(path, ".obj")) {
        return MeshFormat::Obj;
    }
    if (HasExtension(path, ".stl")) {
        return MeshFormat::Stl;
    }
    if (HasExtension(path, ".3mf")) {
        return MeshFormat::ThreeMf;
    }
    return std::nullopt;
}

int64_t WriteMesh(MeshFormat format, const MeshView& mesh, OutputFile& out,
                  const ProgressCallback& progress, const GltfPlacement& placement) {
    switch (format) {
        case MeshFormat::Glb:
            return WriteGlb(mesh, out, progress, placement);
        case MeshFormat::Gltf:
            // .gltf breaks out to the throw below because it needs two files, which WriteGltf
            // writes; any value outside the enum ends there too.
            break;
        case MeshFormat::Ply:
            return WritePly(mesh, out, progress);
        case MeshFormat::Obj:
            return WriteObj(mesh, out, progress);
        case MeshFormat::Stl:
            // The scale of 1.0f writes one millimetre per mesh unit.
            return WriteStl(mesh, out, 1.0f, progress);
        case MeshFormat::ThreeMf:
            return Write3mf(mesh, out, 1.0f, progress);
    }
    throw ToolError("cannot write " + out.target() + ": unknown mesh format");
}

}  // namespace gridmesh::tool
