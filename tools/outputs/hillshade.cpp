#include "tools/outputs/hillshade.h"

#include <cmath>
#include <numbers>

#include "tools/outputs/png_writer.h"

namespace gridmesh::tool {
namespace {

struct Light {
    double x, y, z;
};

Light TowardsSun(const Sun& sun) {
    const double azimuth = sun.azimuth * std::numbers::pi / 180.0;
    const double altitude = sun.altitude * std::numbers::pi / 180.0;
    // North is -z.
    return {std::cos(altitude) * std::sin(azimuth), std::sin(altitude),
            -std::cos(altitude) * std::cos(azimuth)};
}

uint8_t LevelUnder(Float3 n, const Light& light) {
    const double c = double(n.x) * light.x + double(n.y) * light.y + double(n.z) * light.z;
    if (!(c > 0.0)) {
        return 1;
    }
    return uint8_t(std::lround(1.0 + 254.0 * std::min(c, 1.0)));
}

}  // namespace

uint8_t HillshadeLevel(Float3 n, const Sun& sun) { return LevelUnder(n, TowardsSun(sun)); }

void WriteHillshade(GridSize grid, std::span<const Float3> normals, const Sun& sun, OutputFile& out,
                    const ProgressCallback& progress) {
    const Light light = TowardsSun(sun);
    const size_t width = size_t(grid.width);
    const auto fillRow = [&](int32_t z, uint8_t* grey) {
        const Float3* row = normals.data() + size_t(z) * width;
        for (size_t x = 0; x < width; ++x) {
            grey[x] = LevelUnder(row[x], light);
        }
    };
    WriteGridPng(grid, 1, fillRow, out, progress);
}

}  // namespace gridmesh::tool
