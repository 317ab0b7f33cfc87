#include "tools/outputs/hillshade.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace gridmesh::tool {
namespace {

constexpr double kRadians = std::numbers::pi / 180.0;
constexpr float kSlopeNoData = -9999.0f;

double Shade(double x, double y, double z8, const Sun& sun) {
    const double azimuth = sun.azimuth * kRadians, altitude = sun.altitude * kRadians;
    const double c =
        (254.0 * std::sin(altitude) -
         254.0 * std::cos(altitude) * z8 * (y * std::cos(azimuth) - x * std::sin(azimuth))) /
        std::sqrt(1.0 + z8 * z8 * (x * x + y * y));
    return c <= 0.0 ? 1.0 : 1.0 + c;
}

// gdaldem's multidirectional shade (after Mark, 1992): the shades from 225,
// 270, 315 and 360 degrees, weighted by sin^2 of the angle between each
// azimuth and the aspect.
double MultidirectionalShade(double x, double y, double z8, double altitudeDegrees) {
    const double xx = x * x, yy = y * y, both = xx + yy;
    const double altitude = altitudeDegrees * kRadians;
    if (both == 0.0) {
        return 1.0 + 254.0 * std::sin(altitude);
    }
    const double up = 127.0 * std::sin(altitude), across = 127.0 * std::cos(altitude) * z8;
    const double diagonal = std::cos(225.0 * kRadians) * across;
    const auto lit = [](double value) { return value <= 0.0 ? 0.0 : value; };
    const double from225 = lit(up + (x - y) * diagonal), from270 = lit(up - x * across);
    const double from315 = lit(up + (x + y) * diagonal), from360 = lit(up - y * across);
    const double weight225 = 0.5 * both - x * y, weight315 = both - weight225;
    const double weighted =
        (weight225 * from225 + xx * from270 + weight315 * from315 + yy * from360) / both;
    return 1.0 + weighted / std::sqrt(1.0 + z8 * z8 * both);
}

uint8_t LevelOf(float shade) {
    if (!(shade > 0.0f)) {
        return 0;
    }
    return uint8_t(std::min(255.0f, std::floor(shade + 0.5f)));
}

uint8_t WholeDegrees(float degrees) {
    return uint8_t(std::lround(std::clamp(degrees, 0.0f, 90.0f)));
}

// The values of `area`'s rows, NaN at holes.
template <typename Value>
std::function<void(int32_t, float*)> RowsOf(const ImageArea& area, Value value) {
    return [&area, value](int32_t z, float* row) {
        for (int32_t x = 0; x < area.window.width; ++x) {
            const auto window = WindowAround(area.field, area.window.x + x, area.window.z + z);
            row[x] = window ? value(*window) : std::numeric_limits<float>::quiet_NaN();
        }
    };
}

}  // namespace

Gradient HornGradient(const std::array<float, 9>& w, double cellX, double cellZ) {
    if (cellX == cellZ) {
        // gdaldem sums in float when the cells are square.
        const float x = (w[0] + w[3] + w[3] + w[6]) - (w[2] + w[5] + w[5] + w[8]);
        const float y = (w[0] + w[1] + w[1] + w[2]) - (w[6] + w[7] + w[7] + w[8]);
        return {double(x) / cellX, double(y) / cellZ};
    }
    const double x = (double(w[0]) + w[3] + w[3] + w[6]) - (double(w[2]) + w[5] + w[5] + w[8]);
    const double y = (double(w[0]) + w[1] + w[1] + w[2]) - (double(w[6]) + w[7] + w[7] + w[8]);
    return {x / cellX, y / cellZ};
}

double ShadeValue(const std::array<float, 9>& window, double cellX, double cellZ,
                  double heightScale, const ShadeOptions& options) {
    const Gradient g = HornGradient(window, cellX, cellZ);
    const double z8 = heightScale / 8.0;
    return options.multidirectional ? MultidirectionalShade(g.x, g.y, z8, options.sun.altitude)
                                    : Shade(g.x, g.y, z8, options.sun);
}

float SlopeDegrees(const std::array<float, 9>& window, double cellX, double cellZ,
                   double heightScale) {
    const Gradient g = HornGradient(window, cellX, cellZ);
    const double rise = std::sqrt(g.x * g.x + g.y * g.y) * heightScale / 8.0;
    return float(std::atan(rise) / kRadians);
}

PixelWindow WholeGrid(GridSize grid) { return {0, 0, grid.width, grid.depth}; }

std::vector<std::unique_ptr<OutputFile>> WriteHillshade(const ImageArea& area,
                                                        const ShadeOptions& options,
                                                        OutputFile& out,
                                                        const ProgressCallback& progress) {
    const host::Float3 s = area.field.scale;
    TerrainImage image;
    image.grid = {area.window.width, area.window.depth};
    image.noData = 0;
    image.hasHoles = AnyHoleSample(area.field, area.window);
    image.toGrey = [](float level) { return uint8_t(level); };
    image.fillRow = RowsOf(area, [s, options](const std::array<float, 9>& w) {
        return float(LevelOf(float(ShadeValue(w, s.x, s.z, s.y, options))));
    });
    return WriteTerrainImage(image, out, area.placement, progress);
}

std::vector<std::unique_ptr<OutputFile>> WriteSlope(const ImageArea& area, OutputFile& out,
                                                    const ProgressCallback& progress) {
    const host::Float3 s = area.field.scale;
    TerrainImage image;
    image.grid = {area.window.width, area.window.depth};
    image.floatValues = true;
    image.noData = kSlopeNoData;
    image.hasHoles = AnyHoleSample(area.field, area.window);
    image.toGrey = WholeDegrees;
    image.fillRow =
        RowsOf(area, [s](const std::array<float, 9>& w) { return SlopeDegrees(w, s.x, s.z, s.y); });
    return WriteTerrainImage(image, out, area.placement, progress);
}

}  // namespace gridmesh::tool
