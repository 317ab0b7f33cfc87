// The normal map: an RGB PNG with one pixel per grid sample, row z of the
// image holding row z of the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools/grid_size.h"
#include "tools/mesh_view.h"
#include "tools/outputs/output_file.h"
#include "tools/progress.h"

namespace gridmesh::tool {

// How a normal (x east, y up, z south) is laid out in the pixel:
//   OpenGl    tangent space of the heightfield: R east, G north, B up
//             (glTF's normal textures use the same layout)
//   DirectX   R east, G south, B up
//   WorldYUp  R x, G y, B z, the world vector as it is
enum class NormalMapConvention { OpenGl, DirectX, WorldYUp };

// "opengl", "directx" or "world-y-up"; nullopt otherwise.
std::optional<NormalMapConvention> ParseNormalMapConvention(std::string_view text);

// The normal's components in the order R, G, B of `convention`.
Float3 NormalMapTexel(Float3 normal, NormalMapConvention convention);

// Maps a normal component from [-1, 1] to [0, 255], rounding to nearest;
// anything outside the range (or NaN) is clamped.
uint8_t NormalComponentToByte(float component);

// Writes `normals` (grid.samples() of them) as an 8-bit RGB PNG, converting
// one row at a time. Throws ToolError when the file cannot be written.
void WriteNormalMap(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                    const ProgressCallback& progress = {},
                    NormalMapConvention convention = NormalMapConvention::OpenGl);

// An 8-bit RGB PNG of `size` pixels from `rgb` (three bytes a pixel, row
// by row), in memory: the texture a GLB carries in its buffer.
std::vector<uint8_t> EncodeRgbPng(GridSize size, std::span<const uint8_t> rgb);

}  // namespace gridmesh::tool

namespace gridmesh::tool {

// Which samples have no surface (holes), by grid column and row.
using SampleHoles = std::function<bool(int32_t x, int32_t z)>;

// As WriteNormalMap, but RGBA with alpha 0 (and RGB 0) at the samples
// `isHole` marks when `anyHole`; plain RGB otherwise.
void WriteNormalMapWithHoles(GridSize grid, std::span<const Float3> normals, OutputFile& out,
                             const ProgressCallback& progress, NormalMapConvention convention,
                             const SampleHoles& isHole, bool anyHole);

}  // namespace gridmesh::tool
