/*
 * Writes a mesh as binary little-endian PLY: a text header giving the vertex and face counts, then
 * one 32-byte record per vertex and one 13-byte record per triangle. WritePly counts the triangles
 * first, so the header and the total byte count for progress are known before any data. It then
 * streams the vertex block and the face block through one BlockWriter, in the order the header
 * declares them.
 */
#include "tools/outputs/ply_writer.h"

#include <cstdint>
#include <string>

#include "tools/gridmesh.h"
#include "tools/outputs/block_writer.h"
#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {
namespace {

struct PlyVertex {
    float x, y, z, nx, ny, nz, s, t;
};
// Eight floats with no padding, matching the header's eight float properties byte for byte.
static_assert(sizeof(PlyVertex) == 32);

#pragma pack(push, 1)
struct PlyTriangle {
    uint8_t count;
    int32_t a, b, c;
};
#pragma pack(pop)
// Packing drops the three padding bytes an int32 after a uint8 would get, so each face is 1 + 3 *
// 4 = 13 bytes, as "list uchar int" is read.
static_assert(sizeof(PlyTriangle) == 13);

std::string PlyHeader(const MeshView& mesh, int64_t triangleCount) {
    return "ply\n"
           "format binary_little_endian 1.0\n"
           "comment gridmesh " +
           FormatGridSize(mesh.grid) +
           " grid\n"
           "element vertex " +
           std::to_string(mesh.vertices.size()) +
           "\n"
           "property float x\nproperty float y\nproperty float z\n"
           "property float nx\nproperty float ny\nproperty float nz\n"
           "property float s\nproperty float t\n"
           "element face " +
           std::to_string(triangleCount) +
           "\n"
           "property list uchar int vertex_indices\n"
           "end_header\n";
}

void WritePlyVertices(const MeshView& mesh, BlockWriter& writer) {
    RecordBlock<PlyVertex> block = BlockOf<PlyVertex>(writer);
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const Float3& p = mesh.vertices[i];
        const Float3& q = mesh.normals[i];
        const Float2& uv = mesh.uvs[i];
        // Position, normal and uv are read at the same index, so normals and uvs need at least as
        // many entries as vertices.
        block.add({p.x, p.y, p.z, q.x, q.y, q.z, uv.x, BottomUpTexCoord(uv.y)});
    }
    block.finish();
}

void WritePlyFaces(const MeshView& mesh, BlockWriter& writer) {
    RecordBlock<PlyTriangle> block = BlockOf<PlyTriangle>(writer);
    // The list length is always 3.
    ForEachTriangle(mesh, [&](const int32_t* e) { block.add({3, e[0], e[1], e[2]}); });
    block.finish();
}

}  // namespace

int64_t WritePly(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress) {
    const int64_t triangleCount = CountTriangles(mesh);
    const std::string header = PlyHeader(mesh, triangleCount);
    // Computed in 64 bits so large meshes cannot overflow: 1,000,000 vertices and 2,000,000
    // triangles give the header plus 32,000,000 plus 26,000,000 bytes.
    const uint64_t total = header.size() + uint64_t(mesh.vertices.size()) * sizeof(PlyVertex) +
                           uint64_t(triangleCount) * sizeof(PlyTriangle);
    BlockWriter writer(out, progress, total);
    writer.write(header.data(), header.size());
    WritePlyVertices(mesh, writer);
    WritePlyFaces(mesh, writer);
    return triangleCount;
}

}  // namespace gridmesh::tool
