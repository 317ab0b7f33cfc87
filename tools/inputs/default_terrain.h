// The built-in terrain used when the command gets no input file.
#pragma once

#include <cstdint>
#include <span>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

inline constexpr GridSize kDefaultTerrainSize{513, 513};

// Fills `heights` (size.width * size.depth samples, row-major) with a
// deterministic fractal heightfield in [0, 1]: several octaves of value noise
// from an integer hash, so every machine and build gives the same terrain.
void FillDefaultTerrain(GridSize size, std::span<float> heights);

}  // namespace gridmesh::tool
