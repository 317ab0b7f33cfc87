// Cutting a tile's apron away again before writing (the layout and the
// apron are described in gridmesh.h, under Tiles).
#pragma once

#include <cstdint>
#include <span>

#include "tools/gridmesh.h"
#include "tools/inputs/gdal_raster.h"

namespace gridmesh::tool {

// Cuts the apron away from a tile's job output, in place. `meshed` is the
// apron-grown window the job ran on, `kept` the tile inside it. Vertices and
// normals of kept samples move to the front in sample order, texture
// coordinates are those of the kept grid (0 to 1 across the tile), and the
// triangles of kept cells are rewritten to the kept vertices (off cells stay
// zero). Returns the view of the kept mesh.
MeshView CropApron(const PixelWindow& meshed, const PixelWindow& kept, std::span<Float3> vertices,
                   std::span<Float2> uvs, std::span<Float3> normals, std::span<int32_t> triangles);

}  // namespace gridmesh::tool
