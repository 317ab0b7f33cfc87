/*
 * Turns each grid sample's 3 x 3 neighbourhood of heights into a hillshade grey level or a slope
 * in degrees. Both start from HornGradient. The hillshade passes the gradient and the precomputed
 * Lighting to Shade or MultidirectionalShade and then rounds with LevelOf; the slope takes the
 * atan of the gradient's length. RowsOf wraps either per-window value in a row filler over the
 * area's window. The Write functions hand that filler to WriteTerrainImage along with their own
 * nodata value and grey conversion.
 */
#include "tools/outputs/hillshade.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace gridmesh::tool {
namespace {

constexpr double kRadians = std::numbers::pi / 180.0;
constexpr float kSlopeNoData = -9999.0f;

// The sun's trigonometry, worked out once per image.
struct Lighting {
    double sinAltitude, cosAltitude, sinAzimuth, cosAzimuth;
    bool multidirectional;
};

// Azimuth and altitude arrive in degrees; working out the four sines and cosines here lets every
// window of an image reuse them.
Lighting LightingOf(const ShadeOptions& options) {
    const double azimuth = options.sun.azimuth * kRadians;
    const double altitude = options.sun.altitude * kRadians;
    return {std::sin(altitude), std::cos(altitude), std::sin(azimuth), std::cos(azimuth),
            options.multidirectional};
}

// z8 is the height scale over 8, which undoes the factor of 8 in Horn's gradient. Flat ground (x =
// y = 0) gives c = 254 sin(altitude): at 45 degrees that is about 179.6, so 180.6 is returned. A
// face turned away from the light has c <= 0 and gets the floor of 1, which keeps shadow apart
// from the 0 used for holes.
double Shade(double x, double y, double z8, const Lighting& light) {
    const double c =
        (254.0 * light.sinAltitude -
         254.0 * light.cosAltitude * z8 * (y * light.cosAzimuth - x * light.sinAzimuth)) /
        std::sqrt(1.0 + z8 * z8 * (x * x + y * y));
    return c <= 0.0 ? 1.0 : 1.0 + c;
}

// gdaldem's multidirectional shade (after Mark, 1992): the shades from 225,
// 270, 315 and 360 degrees, weighted by sin^2 of the angle between each
// azimuth and the aspect.
double MultidirectionalShade(double x, double y, double z8, const Lighting& light) {
    const double xx = x * x, yy = y * y, both = xx + yy;
    // With no gradient every weight below is zero and the sum would be 0/0. The value returned is
    // the flat-ground result instead: each direction gives 127 sin(altitude) and the weights total
    // 2.
    if (both == 0.0) {
        return 1.0 + 254.0 * light.sinAltitude;
    }
    // Each direction is scaled to 127 rather than 254 because the weights sum to twice `both`
    // (weight225 + weight315 = both, plus xx + yy = both). The weighted mean therefore lands on
    // Shade's 1 to 255 scale.
    const double up = 127.0 * light.sinAltitude, across = 127.0 * light.cosAltitude * z8;
    const double diagonal = -std::numbers::sqrt2 / 2.0 * across;  // cos 225 degrees
    // A direction the face turns away from adds nothing instead of darkening the others.
    const auto lit = [](double value) { return value <= 0.0 ? 0.0 : value; };
    const double from225 = lit(up + (x - y) * diagonal), from270 = lit(up - x * across);
    const double from315 = lit(up + (x + y) * diagonal), from360 = lit(up - y * across);
    const double weight225 = 0.5 * both - x * y, weight315 = both - weight225;
    const double weighted =
        (weight225 * from225 + xx * from270 + weight315 * from315 + yy * from360) / both;
    return 1.0 + weighted / std::sqrt(1.0 + z8 * z8 * both);
}

double ShadeUnder(const std::array<float, 9>& window, host::Float3 scale, const Lighting& light) {
    const Gradient g = HornGradient(window, scale.x, scale.z);
    const double z8 = scale.y / 8.0;
    return light.multidirectional ? MultidirectionalShade(g.x, g.y, z8, light)
                                  : Shade(g.x, g.y, z8, light);
}

// NaN fails this comparison, so it maps to 0 just as non-positive shades do. Otherwise the shade
// is rounded half up and capped at 255: 1.0 gives 1, 180.6 gives 181, 255.0 gives 255.
uint8_t LevelOf(float shade) {
    if (!(shade > 0.0f)) {
        return 0;
    }
    return uint8_t(std::min(255.0f, std::floor(shade + 0.5f)));
}

uint8_t WholeDegrees(float degrees) {
    // Clamping before rounding keeps the uint8_t cast in range; 44.6 degrees becomes 45 and a
    // NaN-free 95 becomes 90.
    return uint8_t(std::lround(std::clamp(degrees, 0.0f, 90.0f)));
}

// The values of `area`'s rows, NaN at holes.
template <typename Value>
std::function<void(int32_t, float*)> RowsOf(const ImageArea& area, Value value) {
    // Only this local copy's allCellsOn flag is set, and the filler captures the copy, so
    // area.field itself is left as it was.
    HeightField field = area.field;
    // Without holes the windows need no look at the cell flags.
    field.allCellsOn = std::ranges::all_of(field.cellFlags, [](uint8_t on) { return on != 0; });
    return [field, window = area.window, value](int32_t z, float* row) {
        for (int32_t x = 0; x < window.width; ++x) {
            // Column x and row z are offsets inside the window; adding window.x and window.z reads
            // the field at grid coordinates. Wherever WindowAround yields no heights the pixel
            // becomes NaN.
            const auto heights = WindowAround(field, window.x + x, window.z + z);
            row[x] = heights ? value(*heights) : std::numeric_limits<float>::quiet_NaN();
        }
    };
}

}  // namespace

// x is the left column minus the right (west minus east), and y is the top row minus the bottom,
// each with its middle sample doubled. Example: heights rising by 1 per unit cell eastward give x
// = 4h - 4(h + 2) = -8, that is 8 times a slope of -1.
Gradient HornGradient(const std::array<float, 9>& w, double cellX, double cellZ) {
    // Summing in float only for square cells lets the rounded levels match gdaldem's, whose float
    // sums can differ from double ones in the last bits.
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
    // Packs the sizes into the (x, y, z) order ShadeUnder reads: cellX, heightScale, cellZ, each
    // narrowed to float. The Lighting is rebuilt on every call.
    return ShadeUnder(window, {float(cellX), float(heightScale), float(cellZ)},
                      LightingOf(options));
}

float SlopeDegrees(const std::array<float, 9>& window, double cellX, double cellZ,
                   double heightScale) {
    const Gradient g = HornGradient(window, cellX, cellZ);
    // Example: a gradient of length 8 with heightScale 1 gives a rise of 1, and atan(1) is 45
    // degrees.
    const double rise = std::sqrt(g.x * g.x + g.y * g.y) * heightScale / 8.0;
    return float(std::atan(rise) / kRadians);
}

PixelWindow WholeGrid(GridSize grid) { return {0, 0, grid.width, grid.depth}; }

std::function<void(int32_t, float*)> HillshadeRows(const ImageArea& area,
                                                   const ShadeOptions& options) {
    const host::Float3 s = area.field.scale;
    return RowsOf(area, [s, light = LightingOf(options)](const std::array<float, 9>& w) {
        // The level is returned as a float so that holes can stay NaN in the same row.
        return float(LevelOf(float(ShadeUnder(w, s, light))));
    });
}

std::vector<std::unique_ptr<OutputFile>> WriteHillshade(const ImageArea& area,
                                                        const ShadeOptions& options,
                                                        OutputFile& out,
                                                        const ProgressCallback& progress) {
    TerrainImage image;
    image.grid = {area.window.width, area.window.depth};
    image.noData = 0;
    image.hasHoles = AnyHoleSample(area.field, area.window);
    // Levels are already whole numbers from 0 to 255, so the plain cast keeps them exactly.
    image.toGrey = [](float level) { return uint8_t(level); };
    image.fillRow = HillshadeRows(area, options);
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
