// Binary STL, the file 3D printers' slicers read: facets with their own
// normals and no shared vertices, texture coordinates or vertex normals.
#pragma once

#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {

// An 80-byte header, the facet count, then per facet its unit normal (from
// the corner positions, in the triangle's winding; zero when degenerate),
// its three corners and a zero attribute word. Returns the facet count.
// Throws ToolError when no triangle is left or the count passes 2^32 - 1.
int64_t WriteStl(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
