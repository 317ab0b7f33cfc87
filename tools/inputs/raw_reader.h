// Headerless raw heights: .r16 (little-endian unsigned 16-bit), .r32 and
// .f32 (float32), sized by the command line. HeightmapReader::Open picks them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/inputs/heightmap_reader.h"
#include "tools/inputs/reader_file.h"

namespace gridmesh::tool {

// Reads raw samples of `rawSize` from `file`; throws UsageError without it.
std::unique_ptr<HeightmapReader> OpenRaw(const std::string& path, FilePtr file,
                                         std::optional<GridSize> rawSize,
                                         const SizeCheck& checkSize);

}  // namespace gridmesh::tool
