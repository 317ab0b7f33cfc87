#include "tools/inputs/nodata_fill.h"

#include <gdal_alg.h>
#include <gdal_priv.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "tools/inputs/gdal_raster.h"
#include "tools/tool_error.h"

namespace gridmesh::tool {
namespace {

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};

// A GDAL band over the caller's heights: no copy, no block cache.
std::unique_ptr<GDALDataset, DatasetCloser> WrapHeights(GridSize grid, std::span<float> heights) {
    StartGdal();
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    if (!memory) {
        throw ToolError("GDAL has no MEM driver, which filling nodata needs");
    }
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(
        memory->Create("", grid.width, grid.depth, 0, GDT_Float32, nullptr));
    if (!dataset) {
        throw ToolError("out of memory starting the nodata fill");
    }
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<void*>(heights.data()));
    const char* options[] = {pointer, "PIXELOFFSET=4", nullptr};
    if (dataset->AddBand(GDT_Float32, const_cast<char**>(options)) != CE_None) {
        throw ToolError("cannot start the nodata fill");
    }
    dataset->GetRasterBand(1)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
    return dataset;
}

}  // namespace

int64_t CutNoDataHoles(GridSize grid, std::span<const float> heights,
                       std::span<uint8_t> cellFlags) {
    const size_t width = size_t(grid.width), cellsPerRow = width - 1;
    int64_t missing = 0;
    for (size_t z = 0; z < size_t(grid.depth); ++z) {
        const float* row = heights.data() + z * width;
        for (size_t x = 0; x < width; ++x) {
            if (!std::isnan(row[x])) {
                continue;
            }
            ++missing;
            // The sample is a corner of up to four cells.
            for (size_t cz = z == 0 ? 0 : z - 1; cz <= z && cz + 1 < size_t(grid.depth); ++cz) {
                for (size_t cx = x == 0 ? 0 : x - 1; cx <= x && cx < cellsPerRow; ++cx) {
                    cellFlags[cz * cellsPerRow + cx] = 0;
                }
            }
        }
    }
    return missing;
}

void FillNoData(GridSize grid, std::span<float> heights, std::string_view source) {
    bool anyValid = false;
    for (float h : heights) {
        if (!std::isnan(h)) {
            anyValid = true;
            break;
        }
    }
    if (!anyValid) {
        throw ToolError(std::string(source) + ": every height is nodata");
    }
    auto dataset = WrapHeights(grid, heights);
    GDALRasterBand* band = dataset->GetRasterBand(1);
    // Working rasters in memory, not temporary files in the current directory.
    const char* options[] = {"TEMP_FILE_DRIVER=MEM", nullptr};
    const double reach = double(grid.width) + double(grid.depth);
    const CPLErr result = GDALFillNodata(GDALRasterBand::ToHandle(band), nullptr, reach, 0, 0,
                                         const_cast<char**>(options), nullptr, nullptr);
    if (result != CE_None) {
        throw ToolError(std::string(source) + ": filling the nodata heights failed");
    }
}

}  // namespace gridmesh::tool
