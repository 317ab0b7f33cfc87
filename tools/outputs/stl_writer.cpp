/*
 * Writes a mesh as binary STL: an 80-byte header, a 32-bit facet count and one packed 50-byte
 * record per triangle. ForEachTriangle walks the triangles twice, once to count them for the count
 * field and its limits and once to emit the facets. Each facet's corners are moved into the print
 * frame before its normal is computed, so the normal matches the corners written. Records pass
 * through a RecordBlock of about a megabyte, whose write callback reports progress against the
 * facet bytes alone.
 */
#include "tools/outputs/stl_writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tools/gridmesh.h"
#include "tools/outputs/record_block.h"

namespace gridmesh::tool {
namespace {

#pragma pack(push, 1)
struct StlFacet {
    float normal[3];
    float corners[3][3];
    uint16_t attribute;
};
#pragma pack(pop)
// Twelve floats (48 bytes) plus a 2-byte attribute; packing keeps out trailing padding.
static_assert(sizeof(StlFacet) == 50);

Float3 FacetNormal(const Float3& a, const Float3& b, const Float3& c) {
    const float ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const float vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    // Cross product (b - a) x (c - a), so the direction follows the winding: a = (0,0,0), b =
    // (1,0,0), c = (0,1,0) gives (0,0,1).
    const Float3 n{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    // The negated test also catches a NaN length, and an overflowed infinite length gives a zero
    // normal too.
    if (!(length > 0.0f) || !std::isfinite(length)) {
        return {0.0f, 0.0f, 0.0f};
    }
    return {n.x / length, n.y / length, n.z / length};
}

}  // namespace

int64_t WriteStl(const MeshView& mesh, OutputFile& out, float millimetresPerUnit,
                 const ProgressCallback& progress) {
    int64_t count = 0;
    ForEachTriangle(mesh, [&](const int32_t*) { ++count; });
    if (count == 0) {
        throw ToolError("cannot write " + out.target() + ": every cell is a hole");
    }
    if (count > int64_t(std::numeric_limits<uint32_t>::max())) {
        throw ToolError("cannot write " + out.target() + ": " + std::to_string(count) +
                        " triangles, more than an STL file can count");
    }
    char header[80] = {};
    // The text is shorter than 80 bytes, so strncpy pads the rest with zeros.
    std::strncpy(header, "gridmesh binary STL", sizeof header);
    out.write(header, sizeof header);
    const uint32_t facets = uint32_t(count);
    out.write(&facets, sizeof facets);

    uint64_t written = 0;
    const uint64_t total = uint64_t(count) * sizeof(StlFacet);
    // 1048576 / 50 = 20971 facets per block, so each full block writes 1,048,550 bytes.
    RecordBlock<StlFacet> block(kBlockBytes / sizeof(StlFacet),
                                [&](const void* data, size_t bytes) {
                                    out.write(data, bytes);
                                    written += bytes;
                                    if (progress) {
                                        // The 84 header bytes are left out of both written and
                                        // total.
                                        progress(double(written) / double(total));
                                    }
                                });
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        Float3 p[3];
        for (size_t k = 0; k < 3; ++k) {
            p[k] = ToPrintFrame(mesh.vertices[size_t(corners[k])], millimetresPerUnit);
        }
        const Float3 n = FacetNormal(p[0], p[1], p[2]);
        StlFacet facet = {{n.x, n.y, n.z}, {}, 0};
        for (size_t k = 0; k < 3; ++k) {
            facet.corners[k][0] = p[k].x;
            facet.corners[k][1] = p[k].y;
            facet.corners[k][2] = p[k].z;
        }
        block.add(facet);
    });
    // Writes the last partial block, so the final progress report reaches 1.0.
    block.finish();
    return count;
}

}  // namespace gridmesh::tool
