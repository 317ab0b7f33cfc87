// PNG heightmaps: grey PNGs (heights in [0, 1]) and web-map elevation tiles
// (RGB pixels that encode metres). HeightmapReader::Open picks them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/inputs/heightmap_reader.h"
#include "tools/inputs/reader_file.h"

namespace gridmesh::tool {

// Reads a grey PNG whose 8-byte signature has been read from `file`.
std::unique_ptr<HeightmapReader> OpenPng(const std::string& path, FilePtr file,
                                         const SizeCheck& checkSize);
// Reads an 8-bit RGB(A) PNG, signature read, as `encoding` says.
std::unique_ptr<HeightmapReader> OpenEncodedPng(const std::string& path, FilePtr file,
                                                const SizeCheck& checkSize,
                                                HeightEncoding encoding);

}  // namespace gridmesh::tool
