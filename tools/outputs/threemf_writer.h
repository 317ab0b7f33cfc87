// 3MF, the package current slicers prefer: one mesh object in millimetres,
// z up, its corners shared by index (welded by position) as the format
// asks of a closed solid.
#pragma once

#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {

// Writes `mesh` in the print frame (ToPrintFrame) as a 3MF package built by
// lib3mf: vertices welded where their print positions are equal, the
// triangles in the mesh's winding and drawing order, one build item.
// The package is put together in memory, then written. Returns the triangle
// count. Throws ToolError when no triangle is left, there are more than
// 2^32 - 1 vertices or triangles, or lib3mf fails.
int64_t Write3mf(const MeshView& mesh, OutputFile& out, float millimetresPerUnit = 1.0f,
                 const ProgressCallback& progress = {});

}  // namespace gridmesh::tool
