// 8-bit PNG images with one pixel per grid sample (normal maps, hillshades),
// filled and compressed a row at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/output_file.h"

namespace gridmesh::tool {

// Fills image row `z`: grid.width pixels of `channels` bytes each.
using PngRowFiller = std::function<void(int32_t z, uint8_t* row)>;

// Writes a grid.width x grid.depth PNG of 1 (grey), 2 (grey, alpha), 3 (RGB)
// or 4 (RGBA) channels.
// Throws ToolError when the file cannot be written.
void WriteGridPng(GridSize grid, int channels, const PngRowFiller& fillRow, OutputFile& out,
                  const ProgressCallback& progress = {});

// The same PNG in memory, at libpng's default compression (a texture a
// file carries). A failure throws ToolError "<what>: <why>".
std::vector<uint8_t> EncodeGridPngInMemory(GridSize grid, int channels, const PngRowFiller& fillRow,
                                           const std::string& what);

}  // namespace gridmesh::tool
