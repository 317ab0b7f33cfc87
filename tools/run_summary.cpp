/*
 * Builds the one-line summary of a single run from a WindowRecord: counts, stage times,
 * throughputs and the files written. Each optional part is a fragment that is empty when its
 * record field or option is absent: simplify, bake, compression, print scale and each image. The
 * fragments are spliced into a single fprintf.
 */
#include "tools/run_summary.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace gridmesh::tool {
namespace {

// ", simplify 0.120 s (8123 vertices, measured max vertical error 0.0991)"
std::string SimplifyText(const WindowRecord& s) {
    // The bake fragment is only reached after a simplify fragment, so a normal texture without a
    // simplified mesh is not reported.
    if (!s.simplified) {
        return {};
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  ", simplify %.3f s (%zu vertices, measured max vertical error %.6g)",
                  s.times.simplify, s.simplified->vertices.size(), s.simplified->maxError);
    if (!s.normalTexture) {
        return text;
    }
    char bake[96];
    std::snprintf(bake, sizeof bake, ", normal texture %.3f s (%s)", s.times.bake,
                  FormatGridSize(s.normalTexture->size).c_str());
    return text + std::string(bake);
}

// ", compressed: 19.1% of the 14.7 MB of plain arrays"
std::string CompressText(const WindowRecord& s) {
    if (!s.compressed) {
        return {};
    }
    char text[96];
    std::snprintf(text, sizeof text, ", compressed: %.1f%% of the %.1f MB of plain arrays",
                  100.0 * double(s.compressed->fileBytes) / double(s.compressed->plainBufferBytes),
                  double(s.compressed->plainBufferBytes) / 1e6);
    return text;
}

// 50000 as "50 000"; small ratios with three digits.
std::string ScaleNumber(double value) {
    char text[32];
    // Values under 1000, at or above 1e15, or NaN print with %.3g. Below 1e15, %.0f prints at most
    // 15 digits.
    if (!(value >= 1000.0) || !(value < 1e15)) {
        std::snprintf(text, sizeof text, "%.3g", value);
        return text;
    }
    std::snprintf(text, sizeof text, "%.0f", std::round(value));
    std::string digits = text;
    // Inserts a space before each group of three digits from the right. For "291600" the size is
    // 6, so a space goes in at 3, giving "291 600". The loop then stops at 3, so no space ever
    // leads.
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, " ");
    }
    return digits;
}

// ", print 100.0 x 61.2 x 12.3 mm, scale 1:291 600, vertical 1:145 800 (x2)":
// a mesh unit taken as a metre, as a georeferenced raster's true scale is.
std::string PrintText(const WindowRecord& s) {
    if (!s.print) {
        return {};
    }
    const PrintScale& p = *s.print;
    // The scale denominator takes a unit as a metre: 1000 mm over 0.004 mm per unit gives 1:250
    // 000. With a factor of 2, the vertical scale is 1:125 000.
    const double ratio = 1000.0 / double(p.millimetresPerUnit);
    char text[192];
    std::snprintf(text, sizeof text,
                  ", print %.1f x %.1f x %.1f mm, scale 1:%s, vertical 1:%s (x%g)",
                  double(p.sizeMillimetres.x), double(p.sizeMillimetres.y),
                  double(p.sizeMillimetres.z), ScaleNumber(ratio).c_str(),
                  ScaleNumber(ratio / double(p.verticalFactor)).c_str(), double(p.verticalFactor));
    return text;
}

}  // namespace

void PrintSummary(const WindowRecord& s, const Options& options, std::FILE* stream) {
    const double megabytes = double(s.meshBytes) / 1e6;
    // normalMap gathers the timing fragments of all three images, not only the normal map. outputs
    // lists every file named.
    std::string normalMap, outputs = options.output;
    if (!options.normalMap.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", normal map %.3f s", s.times.normalMap);
        normalMap = text;
        outputs += ", " + options.normalMap;
    }
    if (!options.hillshade.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", hillshade %.3f s", s.times.hillshade);
        normalMap += text;
        outputs += ", " + options.hillshade;
    }
    if (!options.slope.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, ", slope %.3f s", s.times.slope);
        normalMap += text;
        outputs += ", " + options.slope;
    }
    // Times are floored at 1e-9 s, so a zero time gives a large finite rate instead of a division
    // by zero.
    std::fprintf(
        stream,
        "gridmesh: %lld samples (%s), %lld triangles; read %.3f s, mesh %.3f s (%.1f M samples/s, "
        "%u threads)%s, write %.3f s (%.1f MB%s, %.0f MB/s)%s%s -> %s\n",
        static_cast<long long>(s.grid.samples()), FormatGridSize(s.grid).c_str(),
        static_cast<long long>(s.triangles), s.times.read, s.times.mesh,
        double(s.grid.samples()) / 1e6 / std::max(s.times.mesh, 1e-9), s.threads,
        SimplifyText(s).c_str(), s.times.write, megabytes, CompressText(s).c_str(),
        megabytes / std::max(s.times.write, 1e-9), normalMap.c_str(), PrintText(s).c_str(),
        outputs.c_str());
}

}  // namespace gridmesh::tool
