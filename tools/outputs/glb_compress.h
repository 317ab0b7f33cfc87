// Compact GLB: quantised vertex attributes (KHR_mesh_quantization) in
// buffers compressed with meshoptimizer's codecs (EXT_meshopt_compression),
// both extensions required, so a loader either decodes it or refuses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

struct CompressedGlbSizes {
    int64_t triangles = 0;
    uint64_t fileBytes = 0;
    uint64_t plainBufferBytes = 0;  // the same arrays as the uncompressed GLB holds them (floats)
};

// The steps for meshes of `grid` at `scale` (both > 0 along x and z) whose
// heights lie in [lowY, highY]. x and z take the most steps per cell that
// are a power of two and that 16 bits hold over the longer side (so the
// steps are exact fractions of the scale); heights take the finer of those steps,
// finer still when maxError asks (rounding then takes at most a sixteenth
// of it), but never finer than 16 bits spanning [lowY, highY]. Throws
// ToolError when a side has more than 65 536 samples, or when half the
// height step exceeds maxError.
PositionSteps PositionStepsFor(GridSize grid, Float3 scale, float lowY, float highY,
                               std::optional<double> maxError);

// Positions as PositionSteps give (steps the same along every axis unless a
// finer height step is needed; then the node's scale differs by axis, and
// normals are stored as the scale will turn them back into the true ones),
// normals as normalised signed bytes (signed 16-bit under an uneven scale),
// texture coordinates as normalised unsigned 16-bit. `mesh` should be in
// drawing order (OrderForDrawing): the codecs compress that order best.
// `assetExtras` is a JSON object for asset.extras, or empty. `translation`
// places the mesh (a tile's offset or centre): it is added, in double, to
// the node's translation, the steps' origin. The streams are encoded on
// two threads unless `threads` is 1 or the machine has one core (0: as
// many as there are cores).
CompressedGlbSizes WriteCompressedGlb(const IndexedMesh& mesh, const PositionSteps& steps,
                                      OutputFile& out, const std::string& assetExtras = {},
                                      const std::array<double, 3>& translation = {},
                                      unsigned threads = 0);

// Steps for positions anywhere in the box around `vertices` (a tile placed
// on the globe): the same along every axis, 16 bits over its longest side,
// the origin at its lowest corner.
PositionSteps PositionStepsAround(std::span<const Float3> vertices);

// The same for `mesh` in the order DrawingOrderOf(mesh) gave, its vertices
// read from its own arrays: no copy of them is made.
CompressedGlbSizes WriteCompressedGlb(const MeshView& mesh, const DrawingOrder& order,
                                      const PositionSteps& steps, OutputFile& out,
                                      const std::string& assetExtras = {}, unsigned threads = 0);

}  // namespace gridmesh::tool
