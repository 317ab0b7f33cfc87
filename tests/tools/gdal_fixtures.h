// Small rasters for the tests, written with GDAL itself.
#pragma once

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gridmesh::tool::testing {

// The fields are brace-initialised by position throughout the tests, so their order is part of how
// fixtures are written.
struct RasterFixture {
    int width = 0, depth = 0;
    // Each inner vector holds width × depth samples, row by row from the top.
    std::vector<std::vector<float>> bands = {};           // row-major samples per band
    std::optional<std::array<double, 6>> transform = {};  // GDAL geotransform
    std::string crs = {};                                 // "EPSG:32633", or empty
    std::optional<double> nodata = {};
    GDALDataType type = GDT_Float32;
    std::string unit = {};           // the bands' vertical unit
    // It needs width × depth bytes whenever it is given.
    std::vector<uint8_t> mask = {};  // a per-dataset mask, written inside the file; 0 = invalid
    bool lastBandIsAlpha = false;
    std::vector<std::string> options = {};  // the driver's creation options
};

// Writes `raster` with GDAL's driver `driver` ("GTiff", "AAIGrid",
// "SRTMHGT"...), through an in-memory copy as some drivers only copy.
inline void WriteRaster(const std::string& path, const std::string& driver,
                        const RasterFixture& raster) {
    // The drivers must be registered before any of them can be looked up by name.
    GDALAllRegister();
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    // The MEM dataset takes its band count from `bands` and its data type from `type`.
    GDALDataset* source = memory->Create("", raster.width, raster.depth, int(raster.bands.size()),
                                         raster.type, nullptr);
    for (size_t b = 0; b < raster.bands.size(); ++b) {
        GDALRasterBand* band = source->GetRasterBand(int(b) + 1);
        auto samples = raster.bands[b];
        // The samples are always passed as float32, and GDAL converts them to `raster.type` as it
        // writes; they are copied first because `RasterIO` takes a non-const buffer.
        if (band->RasterIO(GF_Write, 0, 0, raster.width, raster.depth, samples.data(), raster.width,
                           raster.depth, GDT_Float32, 0, 0, nullptr) != CE_None) {
            throw std::runtime_error("cannot fill fixture band");
        }
        if (raster.nodata) {
            band->SetNoDataValue(*raster.nodata);
        }
        if (!raster.unit.empty()) {
            band->SetUnitType(raster.unit.c_str());
        }
    }
    if (raster.lastBandIsAlpha) {
        source->GetRasterBand(int(raster.bands.size()))->SetColorInterpretation(GCI_AlphaBand);
    }
    if (!raster.mask.empty()) {
        auto mask = raster.mask;
        // A per-dataset mask is shared by every band, so it is filled through band 1's mask band.
        if (source->CreateMaskBand(GMF_PER_DATASET) != CE_None ||
            source->GetRasterBand(1)->GetMaskBand()->RasterIO(
                GF_Write, 0, 0, raster.width, raster.depth, mask.data(), raster.width, raster.depth,
                GDT_Byte, 0, 0, nullptr) != CE_None) {
            throw std::runtime_error("cannot fill fixture mask");
        }
    }
    if (raster.transform) {
        source->SetGeoTransform(const_cast<double*>(raster.transform->data()));
    }
    if (!raster.crs.empty()) {
        OGRSpatialReference crs;
        crs.SetFromUserInput(raster.crs.c_str());
        source->SetSpatialRef(&crs);
    }
    // An unknown driver name gives null, and that case ends in the throw below.
    GDALDriver* target = GetGDALDriverManager()->GetDriverByName(driver.c_str());
    std::vector<char*> options;
    for (const std::string& option : raster.options) {
        options.push_back(const_cast<char*>(option.c_str()));
    }
    // GDAL expects the option list to end with a null pointer.
    options.push_back(nullptr);
    // This process-wide setting makes GTiff store the mask inside the file instead of a sidecar,
    // and it stays set after this call returns.
    CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", "YES");
    GDALDataset* copy =
        target ? target->CreateCopy(path.c_str(), source, FALSE, options.data(), nullptr, nullptr)
               : nullptr;
    // The MEM source is closed before the failure check, so it is released on the throwing path
    // too.
    GDALClose(source);
    if (!copy) {
        throw std::runtime_error("cannot write fixture " + path + " with " + driver);
    }
    GDALClose(copy);
}

// A plane rising by `perColumn` east and `perRow` south from `base`.
inline std::vector<float> Plane(int width, int depth, float base, float perColumn, float perRow) {
    std::vector<float> heights;
    for (int z = 0; z < depth; ++z) {
        for (int x = 0; x < width; ++x) {
            // The layout is row-major with x fastest: Plane(3, 2, 0, 1, 10) gives 0 1 2 and then
            // 10 11 12.
            heights.push_back(base + perColumn * float(x) + perRow * float(z));
        }
    }
    return heights;
}

// Points of one CRS in another, through GDAL (x, y, z in place).
inline std::vector<std::array<double, 3>> Transformed(std::vector<std::array<double, 3>> points,
                                                      const char* from, const char* to) {
    OGRSpatialReference source, target;
    source.SetFromUserInput(from);
    target.SetFromUserInput(to);
    // With traditional GIS order, x is longitude and y is latitude even for geographic CRSs.
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&source, &target));
    for (auto& p : points) {
        // A CRS pair that cannot be transformed gives a null transform, which is reported the same
        // way as a failing point.
        if (!transform || !transform->Transform(1, &p[0], &p[1], &p[2])) {
            throw std::runtime_error(std::string("cannot transform a point from ") + from + " to " +
                                     to);
        }
    }
    return points;
}

}  // namespace gridmesh::tool::testing
