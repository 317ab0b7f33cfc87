// The files 3D printers' slicers read: binary STL (facets with their own
// normals and no shared vertices, texture coordinates or vertex normals)
// and 3MF. Both are written in the printer's frame: millimetres, z up.
#pragma once

#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {

// The mesh's y-up frame (x east, y up, z south) turned into a slicer's z-up
// frame (x east, y north, z up), a rotation, so windings and volumes keep
// their sign, and scaled by `millimetresPerUnit`.
inline Float3 ToPrintFrame(const Float3& p, float millimetresPerUnit) {
    return {p.x * millimetresPerUnit, -p.z * millimetresPerUnit, p.y * millimetresPerUnit};
}

// An 80-byte header, the facet count, then per facet its unit normal (from
// the corner positions, in the triangle's winding; zero when degenerate),
// its three corners and a zero attribute word, all in the print frame.
// Returns the facet count. Throws ToolError when no triangle is left or the
// count passes 2^32 - 1.
int64_t WriteStl(const MeshView& mesh, OutputFile& out, float millimetresPerUnit = 1.0f,
                 const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
