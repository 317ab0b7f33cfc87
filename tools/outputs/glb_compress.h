// Compact GLB: quantised vertex attributes (KHR_mesh_quantization) in
// buffers compressed with meshoptimizer's codecs (EXT_meshopt_compression),
// both extensions required, so a loader either decodes it or refuses it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/outputs/output_file.h"
#include "tools/stages/simplify.h"

namespace gridmesh::tool {

struct CompressedGlbSizes {
    int64_t triangles = 0;
    uint64_t fileBytes = 0;
    uint64_t plainBufferBytes = 0;  // the same arrays as the uncompressed GLB holds them (floats)
};

// Positions as unsigned 16-bit integers on one step for all three axes (the
// node's translation and uniform scale map them back, so normals are not
// distorted), normals as normalised signed bytes, texture coordinates as
// normalised unsigned 16-bit. `mesh` should be in drawing order
// (OrderForDrawing): the codecs compress that order best. `assetExtras` is
// a JSON object for asset.extras, or empty.
CompressedGlbSizes WriteCompressedGlb(const IndexedMesh& mesh, OutputFile& out,
                                      const std::string& assetExtras = {});

// The same for `mesh` in the order DrawingOrderOf(mesh) gave, its vertices
// read from its own arrays: no copy of them is made.
CompressedGlbSizes WriteCompressedGlb(const MeshView& mesh, const DrawingOrder& order,
                                      OutputFile& out, const std::string& assetExtras = {});

}  // namespace gridmesh::tool
