// Elevation rasters read through GDAL: GeoTIFF, .hgt, ASCII and binary
// grids, .img, VRT and every other raster GDAL opens.
//
// Heights are passed on as stored (times the band's scale, plus its offset);
// nodata and NaN samples, and those the band's mask marks invalid (a
// per-dataset mask, an alpha band), come out as NaN. The grid is laid out the way the
// mesh is: row 0 is the northernmost row and column 0 the westernmost, so a
// raster stored south-up or east-to-west is turned as it is read.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/inputs/heightmap_reader.h"

namespace gridmesh::tool {

// Metres per degree of longitude and of latitude at `latitudeDegrees` on an
// ellipsoid with semi-major axis `a` (metres) and inverse flattening
// `inverseFlattening` (0 for a sphere):
//   e2 = f (2 - f),  w = sqrt(1 - e2 sin^2 phi)
//   per degree of longitude: (pi / 180) a cos phi / w
//   per degree of latitude:  (pi / 180) a (1 - e2) / w^3
std::array<double, 2> MetresPerDegree(double latitudeDegrees, double a, double inverseFlattening);

class GdalRaster final : public HeightmapReader {
public:
    // Opens `path` through GDAL and works out the grid the request selects.
    // Throws ToolError for files GDAL cannot read, a band or window outside
    // the raster, a rotated or sheared geotransform; UsageError for --bounds
    // on a raster without a geotransform.
    static std::unique_ptr<GdalRaster> Open(const std::string& path, const RasterRequest& request,
                                            const SizeCheck& checkSize = {});
    // Several rasters as one: a virtual mosaic (GDALBuildVRT) of `paths`,
    // then opened as Open does. Throws ToolError naming the first input
    // whose coordinate system or band count differs from the first's.
    static std::unique_ptr<GdalRaster> OpenMosaic(const std::vector<std::string>& paths,
                                                  const RasterRequest& request,
                                                  const SizeCheck& checkSize = {});
    ~GdalRaster() override;

    bool readsAnyRow() const override { return true; }
    // Grid columns and rows, not the file's pixels.
    void readRowPart(int32_t z, int32_t x, std::span<float> row) override;
    bool decodesWholeRows() const override;

    // Set when the file has a geotransform.
    const std::optional<Georeference>& georeference() const { return georeference_; }
    // The file's pixels the grid is read from (--window, --bounds or all).
    const PixelWindow& window() const;

    struct Impl;

private:
    GdalRaster(std::string path, GridSize size, std::unique_ptr<Impl> impl);
    // Works out the grid of the dataset `impl` holds; `path` names it in messages.
    static std::unique_ptr<GdalRaster> FromOpened(std::unique_ptr<Impl> impl,
                                                  const std::string& path,
                                                  const RasterRequest& request,
                                                  const SizeCheck& checkSize);
    // Rows come north to south; nodata and NaN become NaN.
    void decodeRow(std::span<float> row) override;
    // Samples the band's mask marks invalid become NaN.
    void cutMaskedSamples(int32_t rasterColumn, int32_t rasterRow, std::span<float> row);
    std::unique_ptr<Impl> impl_;
    std::optional<Georeference> georeference_;
};

// True when `path` is for GDAL: a GDAL virtual path (/vsi...), a PNG that
// GDAL finds a georeference for (a geotransform or coordinate system from
// an .aux.xml or a world file beside it), or a regular file that is
// neither headerless raw (.r16, .r32, .f32) nor starts like a PNG or
// Netpbm image, which the game-heightmap readers take (pixel values mapped
// to [0, 1]). Pipes and missing files stay with those readers, so nothing
// is read from a pipe before its reader opens it.
bool ReadsThroughGdal(const std::string& path);

}  // namespace gridmesh::tool
