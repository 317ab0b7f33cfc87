// PGM heightmaps, binary (P5) or text (P2). HeightmapReader::Open picks them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/inputs/heightmap_reader.h"
#include "tools/inputs/reader_file.h"

namespace gridmesh::tool {

// Reads a Netpbm file whose "P" and `kind` (the digit after it) have been
// read from `file`; refuses every kind but P5 and P2.
std::unique_ptr<HeightmapReader> OpenPgm(const std::string& path, FilePtr file, char kind,
                                         const SizeCheck& checkSize);

}  // namespace gridmesh::tool
