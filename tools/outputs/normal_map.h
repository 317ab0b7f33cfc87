// The normal map: an RGB PNG with one pixel per grid sample, row z of the
// image holding row z of the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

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
