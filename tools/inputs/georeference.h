// True scale from a raster's georeference, and the record of it a GLB
// carries so a GIS user can put the mesh back in place.
#pragma once

#include <optional>
#include <string>

#include "host/gridmesh_host.h"
#include "tools/inputs/gdal_raster.h"

namespace gridmesh::tool {

// Metres per cell along x and z, heights as stored (1): nullopt when the
// CRS is unknown, so the cell size has no known length.
std::optional<host::Float3> TrueScale(const Georeference& geo);

// The asset extras (a JSON object, as text) of a georeferenced mesh:
//   {"georeference": {"origin": [X, Y], "crs_wkt", "epsg", "cell_size": [east, south],
//    "mesh_scale": [x, y, z], "vertical_unit", "axes"}}
// A vertex (x, y, z) lies at X = origin[0] + x / mesh_scale[0] * cell_size[0],
// Y = origin[1] - z / mesh_scale[2] * cell_size[1], height y / mesh_scale[1].
std::string GeoreferenceExtras(const Georeference& geo, host::Float3 scale);

}  // namespace gridmesh::tool
