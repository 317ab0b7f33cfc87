/*
 * Opens elevation rasters through GDAL, either one file or an in-memory VRT mosaic of several, and
 * serves a pixel window of one band as a grid read row by row. FromOpened checks the band and
 * geotransform and picks the window. It then sizes GDAL's block cache and fills an Impl with the
 * band, flip flags, nodata, scale, offset and optional mask, plus a Georeference from the
 * geotransform and CRS. readRowPart maps grid rows and columns back to raster pixels for each
 * read. GDAL calls that may leave an error behind are followed by ClearGdalError, and reported
 * failures take their text from TakeGdalError. ReadsThroughGdal decides from a path's prefix,
 * extension and first bytes whether a file comes here at all.
 */
#include "tools/inputs/gdal_raster.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>
#include <proj.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <vector>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

// GDAL's block cache holds the blocks a row read touches; rows are copied
// straight into the caller's heights, so the cache needs to hold one row of
// blocks (twice, for the row where two meet) and no more, and the memory
// figure stays that of the mesh arrays.
constexpr int64_t kMinimumCacheBytes = int64_t(16) << 20;

// The blocks across are the window's width divided by the block width, rounded up, plus one for a
// window that does not start on a block edge. Example: a 1000-pixel window with 256x256 float32
// blocks gives 4 + 1 = 5 blocks, 5 * 256 * 256 * 4 = 1 310 720 bytes.
int64_t RowOfBlocksBytes(GDALRasterBand& band, const PixelWindow& window) {
    int blockWidth = 0, blockDepth = 0;
    band.GetBlockSize(&blockWidth, &blockDepth);
    const int64_t blocksAcross =
        (int64_t{window.width} + blockWidth - 1) / std::max(blockWidth, 1) + 1;
    return blocksAcross * blockWidth * blockDepth *
           GDALGetDataTypeSizeBytes(band.GetRasterDataType());
}

// The band's mask and the heights are read row by row side by side.
void CapBlockCache(GDALRasterBand& band, GDALRasterBand* mask, const PixelWindow& window) {
    // GDALSetCacheMax64 sets GDAL's process-wide cache limit, so this applies to every dataset
    // open at the time. The limit is twice the band's and the mask's rows of blocks, and never
    // below 16 MiB.
    const int64_t rowOfBlocks =
        RowOfBlocksBytes(band, window) + (mask ? RowOfBlocksBytes(*mask, window) : 0);
    GDALSetCacheMax64(std::max(kMinimumCacheBytes, 2 * rowOfBlocks));
}

// A mask that marks more than the nodata value (which the reader compares
// itself), or null.
GDALRasterBand* MaskOf(GDALRasterBand& band) {
    // GMF_ALL_VALID means no pixel is masked. A flag word that is exactly GMF_NODATA means the
    // mask comes from the nodata value alone, which readRowPart already tests. Any other
    // combination (per-dataset mask, alpha band) returns the mask band.
    const int flags = band.GetMaskFlags();
    if ((flags & GMF_ALL_VALID) != 0 || flags == GMF_NODATA) {
        return nullptr;
    }
    return band.GetMaskBand();
}

// Strips as wide as the file, compressed: reading any part of a row
// decodes its whole strip.
bool DecodesWholeRows(GDALDataset& dataset, GDALRasterBand& band) {
    // True only when one block spans the raster's full width and the COMPRESSION metadata exists
    // and is not NONE. A file with no COMPRESSION item gives false.
    int blockWidth = 0, blockDepth = 0;
    band.GetBlockSize(&blockWidth, &blockDepth);
    const char* compression = dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    return blockWidth >= dataset.GetRasterXSize() && compression && !EQUAL(compression, "NONE");
}

// Lets a unique_ptr own a dataset and close it through GDALClose.
struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// The six coefficients are GDAL's: gt[0] and gt[3] give the upper-left corner, gt[1] and gt[5] the
// pixel width and height (gt[5] is negative for north-up), and gt[2] and gt[4] the rotation terms.
// A missing geotransform gives nullopt, and the error it leaves is cleared.
std::optional<std::array<double, 6>> GeoTransformOf(GDALDataset& dataset) {
    std::array<double, 6> gt{};
    if (dataset.GetGeoTransform(gt.data()) != CE_None) {
        ClearGdalError();
        return std::nullopt;
    }
    return gt;
}

// Up to ten significant digits, e.g. 123456.789012 prints as 123456.789.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// GDAL reads a pixel-interleaved block with every band in it, and allocates
// the whole block before it finds out whether the file holds its data: a
// file of a few hundred bytes can declare strips of gigabytes (65 535 pixels
// of 20 000 float64 bands). A block beyond 256 MiB, and beyond 16 times the
// grid's heights (so that a large grid may have large blocks), is refused.
void RefuseOversizedBlocks(GDALDataset& dataset, GDALRasterBand& band, GridSize grid,
                           const std::string& path) {
    // The sizes are computed in double so that huge declared blocks cannot overflow. With pixel
    // interleaving, each pixel of a block carries every band, so the sizes of all bands' types are
    // summed.
    int blockWidth = 0, blockDepth = 0;
    band.GetBlockSize(&blockWidth, &blockDepth);
    const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    double pixelBytes = GDALGetDataTypeSizeBytes(band.GetRasterDataType());
    if (interleave && EQUAL(interleave, "PIXEL")) {
        pixelBytes = 0.0;
        for (int b = 1; b <= dataset.GetRasterCount(); ++b) {
            pixelBytes += GDALGetDataTypeSizeBytes(dataset.GetRasterBand(b)->GetRasterDataType());
        }
    }
    const double blockBytes = double(blockWidth) * double(blockDepth) * pixelBytes;
    // 4 bytes per float height times 16. Example: a 513x513 grid gives 263 169 * 64 ≈ 16.8 MB, so
    // 256 MiB applies; a 4097x4097 grid raises the limit to about 1.07 GB.
    const double limit = std::max(double(int64_t(256) << 20), 16.0 * 4.0 * double(grid.samples()));
    if (blockBytes > limit) {
        throw ToolError(path + ": a block of " + std::to_string(blockWidth) + "x" +
                        std::to_string(blockDepth) + " pixels takes " +
                        std::to_string(int64_t(blockBytes / 1e6)) +
                        " MB with its interleaved bands, too much for a " + FormatGridSize(grid) +
                        " grid; rewrite it with smaller blocks, e.g. " +
                        "gdal_translate -co TILED=YES in.tif out.tif");
    }
}

// The pixels gdal_translate -projwin takes for a box: the first column and
// row are those whose pixel holds the box's upper-left corner (with a
// thousandth of a pixel to spare), the width and depth the box's, rounded
// to whole pixels.
PixelWindow WindowFromBounds(const std::array<double, 4>& bounds, const std::array<double, 6>& gt,
                             const std::string& path) {
    // The bounds are MINX,MINY,MAXX,MAXY, and the top row comes from MAXY. Example: gt = (500000,
    // 30, 0, 4200000, 0, -30) and bounds 500300,4199100,501200,4199700 give columns 10 to 40 and
    // rows 10 to 30, so x=10, z=10, width=30, depth=20. Taking min and fabs makes this hold for
    // either sign of gt[1] and gt[5].
    const double c0 = (bounds[0] - gt[0]) / gt[1], c1 = (bounds[2] - gt[0]) / gt[1];
    const double r0 = (bounds[3] - gt[3]) / gt[5], r1 = (bounds[1] - gt[3]) / gt[5];
    const double x = std::floor(std::min(c0, c1) + 0.001), z = std::floor(std::min(r0, r1) + 0.001);
    const double width = std::floor(std::fabs(c1 - c0) + 0.5),
                 depth = std::floor(std::fabs(r1 - r0) + 0.5);
    // Keeps the values within int32 before the casts. A NaN fails every comparison, so NaN bounds
    // are refused here too.
    if (!(std::fabs(x) < 2e9 && std::fabs(z) < 2e9 && width < 2e9 && depth < 2e9)) {
        throw ToolError(path + ": --bounds lie far outside the raster");
    }
    return {int32_t(x), int32_t(z), int32_t(width), int32_t(depth)};
}

std::string BoxText(const std::array<double, 4>& box) {
    return Number(box[0]) + "," + Number(box[1]) + "," + Number(box[2]) + "," + Number(box[3]);
}

// The raster's extent, MINX,MINY,MAXX,MAXY in its CRS.
std::array<double, 4> ExtentOf(const std::array<double, 6>& gt, int32_t width, int32_t depth) {
    // min and max make the extent come out the same whatever the signs of the cell sizes.
    const double x0 = gt[0], x1 = gt[0] + width * gt[1];
    const double y0 = gt[3], y1 = gt[3] + depth * gt[5];
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// --bounds given in another CRS (--bounds-srs): the box around the
// transformed box's edges, each densified so that curved edges are covered.
std::array<double, 4> BoundsInRasterCrs(const RasterRequest& request,
                                        const OGRSpatialReference* rasterCrs,
                                        const std::string& path) {
    // Requires request.bounds to be set, as SelectWindow ensures. Without --bounds-srs the box is
    // already in the raster's CRS and is returned unchanged.
    const std::array<double, 4>& box = *request.bounds;
    if (request.boundsCrs.empty()) {
        return box;
    }
    if (!rasterCrs || rasterCrs->IsEmpty()) {
        throw UsageError(path +
                         " names no CRS: --bounds-srs cannot be used, give --bounds in its "
                         "own coordinates");
    }
    OGRSpatialReference from;
    if (from.SetFromUserInput(request.boundsCrs.c_str()) != OGRERR_NONE) {
        throw UsageError("--bounds-srs: not a CRS GDAL knows: " + request.boundsCrs);
    }
    // Longitude first for EPSG:4326, as the box is written.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // A copy, so that setting the axis order does not change the dataset's own CRS object.
    OGRSpatialReference to(*rasterCrs);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&from, &to));
    std::array<double, 4> out{};
    // Each edge is densified with 21 points before the bounding box of the results is taken. A
    // failed creation and a failed transform are reported alike.
    if (!transform || !transform->TransformBounds(box[0], box[1], box[2], box[3], &out[0], &out[1],
                                                  &out[2], &out[3], 21)) {
        throw ToolError(path + ": cannot transform --bounds " + BoxText(box) + " from " +
                        request.boundsCrs +
                        " to the raster's CRS: " + TakeGdalError("no transformation"));
    }
    ClearGdalError();
    return out;
}

// Starts with the whole raster, and --window replaces it. --bounds is applied after --window, so
// when both are given the bounds win. The asked and extent strings serve only the error message.
PixelWindow SelectWindow(const RasterRequest& request,
                         const std::optional<std::array<double, 6>>& gt,
                         const OGRSpatialReference* crs, int32_t rasterWidth, int32_t rasterDepth,
                         const std::string& path) {
    PixelWindow window{0, 0, rasterWidth, rasterDepth};
    if (request.window) {
        window = *request.window;
    }
    std::string asked = "the window " + std::to_string(window.x) + "," + std::to_string(window.z) +
                        "," + std::to_string(window.width) + "," + std::to_string(window.depth) +
                        " (pixels X,Z,W,D)";
    std::string extent =
        "the " + std::to_string(rasterWidth) + "x" + std::to_string(rasterDepth) + " raster";
    if (request.bounds) {
        if (!gt) {
            throw UsageError(path + " has no geotransform: cut it with --window X,Z,W,D (pixels)");
        }
        const std::array<double, 4> box = BoundsInRasterCrs(request, crs, path);
        window = WindowFromBounds(box, *gt, path);
        asked = "--bounds " + BoxText(*request.bounds) +
                (request.boundsCrs.empty() ? "" : " (" + BoxText(box) + " in its CRS)");
        extent = "its extent " + BoxText(ExtentOf(*gt, rasterWidth, rasterDepth)) +
                 " (MINX,MINY,MAXX,MAXY in its CRS)";
    }
    // The sums are taken in int64 so that x + width cannot overflow. Empty windows are refused as
    // well as ones reaching outside.
    const bool inside = window.x >= 0 && window.z >= 0 && window.width > 0 && window.depth > 0 &&
                        int64_t{window.x} + window.width <= rasterWidth &&
                        int64_t{window.z} + window.depth <= rasterDepth;
    if (!inside) {
        throw ToolError(path + ": " + asked + " is not inside " + extent);
    }
    return window;
}

// Takes the non-const CRS because AutoIdentifyEPSG may change it. When the authority is missing or
// is not EPSG, identification is tried once and the authority read again. Anything still not EPSG
// gives nullopt.
std::optional<int> EpsgCode(OGRSpatialReference& crs) {
    const char* root = crs.IsProjected() ? "PROJCS" : crs.IsGeographic() ? "GEOGCS" : nullptr;
    const char* authority = crs.GetAuthorityName(root);
    const char* code = crs.GetAuthorityCode(root);
    if (!authority || !code || std::strcmp(authority, "EPSG") != 0) {
        crs.AutoIdentifyEPSG();
        authority = crs.GetAuthorityName(root);
        code = crs.GetAuthorityCode(root);
    }
    ClearGdalError();
    if (!authority || !code || std::strcmp(authority, "EPSG") != 0) {
        return std::nullopt;
    }
    return std::atoi(code);
}

// Exports WKT2 2019, or an empty string when export fails. CPLFree releases GDAL's buffer on both
// paths.
std::string WktOf(const OGRSpatialReference& crs) {
    char* text = nullptr;
    const char* options[] = {"FORMAT=WKT2_2019", nullptr};
    std::string wkt;
    if (crs.exportToWkt(&text, options) == OGRERR_NONE && text) {
        wkt = text;
    }
    CPLFree(text);
    return wkt;
}

}  // namespace

// Example: a sphere (inverse flattening 0, so e2 = 0 and w = 1) with a = 6 371 000 gives about 111
// 195 m for both at the equator; at 60 degrees the longitude figure halves to about 55 597. WGS84
// at the equator gives about 111 319.5 and 110 574.3.
std::array<double, 2> MetresPerDegree(double latitudeDegrees, double a, double inverseFlattening) {
    const double f = inverseFlattening > 0 ? 1.0 / inverseFlattening : 0.0;
    const double e2 = f * (2.0 - f);
    const double phi = latitudeDegrees * std::numbers::pi / 180.0;
    const double s = std::sin(phi);
    const double w = std::sqrt(1.0 - e2 * s * s);
    const double radian = std::numbers::pi / 180.0;
    return {radian * a * std::cos(phi) / w, radian * a * (1.0 - e2) / (w * w * w)};
}

// Filled by FromOpened and afterwards read by readRowPart. Only maskRow is changed after opening.
struct GdalRaster::Impl {
    DatasetPtr dataset;
    GDALRasterBand* band = nullptr;
    PixelWindow window;
    bool flipRows = false, flipColumns = false;
    std::optional<double> nodata;
    double scale = 1.0, offset = 0.0;
    // The band's mask (per-dataset mask, alpha band...) when it says more
    // than the nodata value: 0 makes a sample a hole.
    GDALRasterBand* mask = nullptr;
    // Scratch buffer for one row of mask bytes, reused from row to row.
    std::vector<uint8_t> maskRow;
    bool wholeRows = false;
};

namespace {

// Cell sizes are taken as absolute values. The origin is the centre of the pixel that becomes
// sample (0, 0): for a north-up raster that is row window.z + 0.5. For a south-up one (flipRows)
// it is the window's last stored row, window.z + depth - 1 + 0.5, which is its northernmost.
Georeference GeoreferenceOf(GDALDataset& dataset, GDALRasterBand& band,
                            const std::array<double, 6>& gt, const PixelWindow& window,
                            bool flipRows, bool flipColumns) {
    Georeference geo;
    geo.cellX = std::fabs(gt[1]);
    geo.cellZ = std::fabs(gt[5]);
    // Centre of the pixel that becomes grid sample (0, 0).
    const double column = window.x + (flipColumns ? window.width - 1 : 0) + 0.5;
    const double row = window.z + (flipRows ? window.depth - 1 : 0) + 0.5;
    geo.originX = gt[0] + column * gt[1];
    geo.originY = gt[3] + row * gt[5];
    geo.verticalUnit = band.GetUnitType() ? band.GetUnitType() : "";

    // Without a CRS, only the cell sizes, origin and vertical unit are set.
    const OGRSpatialReference* found = dataset.GetSpatialRef();
    if (!found || found->IsEmpty()) {
        return geo;
    }
    // A copy, because EpsgCode may change the CRS while identifying it.
    OGRSpatialReference crs(*found);
    geo.crsWkt = WktOf(crs);
    geo.epsg = EpsgCode(crs);
    if (crs.IsGeographic()) {
        geo.geographic = true;
        // GetAngularUnits gives radians per unit, so a CRS in degrees gives 1 here. The latitude
        // is that of the window's centre row.
        const double degreesPerUnit = crs.GetAngularUnits() * 180.0 / std::numbers::pi;
        const double centreLatitude =
            (gt[3] + (window.z + window.depth / 2.0) * gt[5]) * degreesPerUnit;
        OGRErr error = OGRERR_NONE;
        const double a = crs.GetSemiMajor(&error);
        const double inverseFlattening = crs.GetInvFlattening(&error);
        const auto perDegree =
            MetresPerDegree(std::clamp(centreLatitude, -90.0, 90.0), a, inverseFlattening);
        // Example: 1-arc-second cells (1/3600 degree) in WGS84 at the equator give about 111 319.5
        // / 3600 ≈ 30.9 m.
        geo.metresX = geo.cellX * degreesPerUnit * std::fabs(perDegree[0]);
        geo.metresZ = geo.cellZ * degreesPerUnit * perDegree[1];
    } else {
        // GetLinearUnits gives metres per CRS unit, e.g. 1 for metres.
        const double metresPerUnit = crs.GetLinearUnits();
        geo.metresX = geo.cellX * metresPerUnit;
        geo.metresZ = geo.cellZ * metresPerUnit;
    }
    ClearGdalError();
    return geo;
}

}  // namespace

// The format name is the driver's description, or "GDAL raster" when the dataset has no driver.
GdalRaster::GdalRaster(std::string path, GridSize size, std::unique_ptr<Impl> impl)
    : HeightmapReader(std::move(path), size, true,
                      impl->dataset->GetDriver() ? impl->dataset->GetDriver()->GetDescription()
                                                 : "GDAL raster"),
      impl_(std::move(impl)) {}

GdalRaster::~GdalRaster() = default;

const PixelWindow& GdalRaster::window() const { return impl_->window; }

namespace {

// Errors are cleared first so that TakeGdalError reports this open's failure. A reason that
// already begins with "path: " is trimmed, since the message names the path itself.
DatasetPtr OpenDataset(const std::string& path) {
    StartGdal();
    ClearGdalError();
    DatasetPtr dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!dataset) {
        std::string reason = TakeGdalError("not a raster GDAL can open");
        if (reason.starts_with(path + ": ")) {
            reason.erase(0, path.size() + 2);
        }
        throw ToolError("cannot read " + path + ": " + reason);
    }
    return dataset;
}

// A mosaic's inputs must share the first's coordinate system and band
// count: GDALBuildVRT would drop the others with no more than a warning.
void RequireSameKind(GDALDataset& first, GDALDataset& other, const std::string& firstPath,
                     const std::string& path) {
    // Two inputs without a CRS count as the same; one with a CRS and one without do not.
    if (other.GetRasterCount() != first.GetRasterCount()) {
        throw ToolError("cannot mosaic " + path + ": it has " +
                        std::to_string(other.GetRasterCount()) + " bands, " + firstPath + " has " +
                        std::to_string(first.GetRasterCount()));
    }
    const OGRSpatialReference* a = first.GetSpatialRef();
    const OGRSpatialReference* b = other.GetSpatialRef();
    const bool aEmpty = !a || a->IsEmpty(), bEmpty = !b || b->IsEmpty();
    if (aEmpty != bEmpty || (!aEmpty && !a->IsSame(b))) {
        throw ToolError("cannot mosaic " + path + ": its coordinate system differs from " +
                        firstPath + "'s (reproject it first, e.g. with gdalwarp -t_srs)");
    }
    ClearGdalError();
}

// Each further input is opened only for the check; its temporary DatasetPtr closes it at the end
// of that statement. The first stays open until the function returns. names points into paths,
// which outlives the GDALBuildVRT call.
DatasetPtr BuildMosaic(const std::vector<std::string>& paths) {
    const DatasetPtr first = OpenDataset(paths.front());
    std::vector<const char*> names = {paths.front().c_str()};
    for (size_t k = 1; k < paths.size(); ++k) {
        RequireSameKind(*first, *OpenDataset(paths[k]), paths.front(), paths[k]);
        names.push_back(paths[k].c_str());
    }
    names.push_back(nullptr);
    GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(nullptr, nullptr);
    int usageError = 0;
    // An in-memory VRT (no name) that opens the inputs by name itself.
    GDALDatasetH mosaic =
        GDALBuildVRT("", int(paths.size()), nullptr, names.data(), options, &usageError);
    GDALBuildVRTOptionsFree(options);
    if (!mosaic) {
        throw ToolError("cannot mosaic " + paths.front() +
                        " and the other inputs: " + TakeGdalError("GDALBuildVRT failed"));
    }
    // Wrapped so that GDALClose runs when the reader goes away.
    return DatasetPtr(GDALDataset::FromHandle(mosaic));
}

}  // namespace

std::unique_ptr<GdalRaster> GdalRaster::Open(const std::string& path, const RasterRequest& request,
                                             const SizeCheck& checkSize) {
    auto impl = std::make_unique<Impl>();
    impl->dataset = OpenDataset(path);
    return FromOpened(std::move(impl), path, request, checkSize);
}

std::unique_ptr<GdalRaster> GdalRaster::OpenMosaic(const std::vector<std::string>& paths,
                                                   const RasterRequest& request,
                                                   const SizeCheck& checkSize) {
    auto impl = std::make_unique<Impl>();
    impl->dataset = BuildMosaic(paths);
    return FromOpened(std::move(impl), "mosaic of " + std::to_string(paths.size()) + " rasters",
                      request, checkSize);
}

// The order matters. The block limit depends on the grid size, so it comes after the window and
// the caller's size check, which may throw. The cache is sized from the window's width, so it is
// capped only once the window is known.
std::unique_ptr<GdalRaster> GdalRaster::FromOpened(std::unique_ptr<Impl> impl,
                                                   const std::string& path,
                                                   const RasterRequest& request,
                                                   const SizeCheck& checkSize) {
    GDALDataset& dataset = *impl->dataset;
    const int bands = dataset.GetRasterCount();
    // Bands are numbered from 1, as in GDAL.
    if (request.band < 1 || request.band > bands) {
        throw ToolError(path + ": has " + std::to_string(bands) + " band" +
                        (bands == 1 ? "" : "s") + ", there is no band " +
                        std::to_string(request.band));
    }
    impl->band = dataset.GetRasterBand(request.band);
    const auto gt = GeoTransformOf(dataset);
    if (gt && ((*gt)[2] != 0.0 || (*gt)[4] != 0.0)) {
        throw ToolError(path + ": the geotransform is rotated or sheared (" + Number((*gt)[2]) +
                        ", " + Number((*gt)[4]) +
                        "); warp it north-up first, e.g. gdalwarp in.tif out.tif");
    }
    // A zero cell size would divide by zero in WindowFromBounds.
    if (gt && ((*gt)[1] == 0.0 || (*gt)[5] == 0.0)) {
        throw ToolError(path + ": the geotransform has a zero cell size");
    }
    impl->window = SelectWindow(request, gt, dataset.GetSpatialRef(), dataset.GetRasterXSize(),
                                dataset.GetRasterYSize(), path);
    const GridSize size{impl->window.width, impl->window.depth};
    if (checkSize) {
        checkSize(size, path);
    }
    RefuseOversizedBlocks(dataset, *impl->band, size, path);
    impl->mask = MaskOf(*impl->band);
    impl->wholeRows = DecodesWholeRows(dataset, *impl->band);
    CapBlockCache(*impl->band, impl->mask, impl->window);

    // A negative pixel width means columns run east to west. A positive pixel height means rows
    // run south to north. Without a geotransform, nothing is flipped.
    impl->flipColumns = gt && (*gt)[1] < 0.0;
    impl->flipRows = gt && (*gt)[5] > 0.0;
    int hasNodata = 0;
    const double nodata = impl->band->GetNoDataValue(&hasNodata);
    if (hasNodata) {
        impl->nodata = nodata;
    }
    // GDAL reports 1 and 0 for a band with no scale or offset, which leaves heights unchanged.
    impl->scale = impl->band->GetScale();
    impl->offset = impl->band->GetOffset();
    ClearGdalError();

    std::optional<Georeference> geo;
    if (gt) {
        geo = GeoreferenceOf(dataset, *impl->band, *gt, impl->window, impl->flipRows,
                             impl->flipColumns);
    }
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<GdalRaster> raster(new GdalRaster(path, size, std::move(impl)));
    raster->georeference_ = std::move(geo);
    return raster;
}

// Reads the whole row at the grid row nextRow() gives, starting from column 0.
void GdalRaster::decodeRow(std::span<float> row) { readRowPart(nextRow(), 0, row); }

// Grid row z maps to raster row window.z + depth - 1 - z when flipped. A flipped span of grid
// columns maps to the mirrored span of raster columns. Example: window x=100, width=50, flipped
// columns, x=10 and 20 samples read raster columns 120 to 139; reversing them puts raster column
// 139 at grid column 10.
void GdalRaster::readRowPart(int32_t z, int32_t x, std::span<float> row) {
    const Impl& in = *impl_;
    const int32_t width = int32_t(row.size());
    const int32_t rasterRow = in.window.z + (in.flipRows ? in.window.depth - 1 - z : z);
    const int32_t rasterColumn = in.window.x + (in.flipColumns ? in.window.width - x - width : x);
    // RasterIO converts the stored type to float32 as it reads.
    const CPLErr result = in.band->RasterIO(GF_Read, rasterColumn, rasterRow, width, 1, row.data(),
                                            width, 1, GDT_Float32, 0, 0, nullptr);
    if (result != CE_None) {
        throw ToolError("cannot read " + path_ + ": row " + std::to_string(rasterRow) + ": " +
                        TakeGdalError("read failed"));
    }
    if (in.flipColumns) {
        std::reverse(row.begin(), row.end());
    }
    // Masked samples become NaN before the loop, which leaves them NaN.
    if (in.mask) {
        cutMaskedSamples(rasterColumn, rasterRow, row);
    }
    const bool rescale = in.scale != 1.0 || in.offset != 0.0;
    // Nodata is converted to float so that it compares equal to the float32 samples. The test
    // comes before rescaling, so it sees the stored value.
    const float nodata = in.nodata ? float(*in.nodata) : 0.0f;
    for (size_t k = 0; k < row.size(); ++k) {
        float& h = row[k];
        if (in.nodata && h == nodata) {
            h = std::numeric_limits<float>::quiet_NaN();
        }
        if (std::isinf(h)) {
            // The position is given in grid coordinates, not raster pixels.
            throw ToolError(path_ + ": the height at (" + std::to_string(x + int32_t(k)) + ", " +
                            std::to_string(z) + ") is infinite");
        }
        if (rescale) {
            h = float(double(h) * in.scale + in.offset);
        }
    }
}

bool GdalRaster::decodesWholeRows() const { return impl_->wholeRows; }

// Reads the same pixel span of the mask as bytes, reversed like the heights so that they line up.
// A mask byte of 0 turns its sample into NaN.
void GdalRaster::cutMaskedSamples(int32_t rasterColumn, int32_t rasterRow, std::span<float> row) {
    Impl& in = *impl_;
    const int32_t width = int32_t(row.size());
    in.maskRow.resize(row.size());
    const CPLErr result = in.mask->RasterIO(GF_Read, rasterColumn, rasterRow, width, 1,
                                            in.maskRow.data(), width, 1, GDT_Byte, 0, 0, nullptr);
    if (result != CE_None) {
        throw ToolError("cannot read " + path_ + ": the mask of row " + std::to_string(rasterRow) +
                        ": " + TakeGdalError("read failed"));
    }
    if (in.flipColumns) {
        std::reverse(in.maskRow.begin(), in.maskRow.end());
    }
    for (size_t k = 0; k < row.size(); ++k) {
        if (in.maskRow[k] == 0) {
            row[k] = std::numeric_limits<float>::quiet_NaN();
        }
    }
}

namespace {

// What GDAL finds beside an image: a geotransform or a coordinate system
// from an .aux.xml, a world file (.pgw, .pngw, .wld) or the file itself.
bool HasGeoreference(const std::string& path) {
    // Opens without verbose errors; a file GDAL cannot open counts as not georeferenced. Either a
    // geotransform or a non-empty CRS is enough.
    StartGdal();
    const DatasetPtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ClearGdalError();
    if (!dataset) {
        return false;
    }
    const OGRSpatialReference* crs = dataset->GetSpatialRef();
    const bool georeferenced = GeoTransformOf(*dataset).has_value() || (crs && !crs->IsEmpty());
    ClearGdalError();
    return georeferenced;
}

}  // namespace

bool ReadsThroughGdal(const std::string& path) {
    // Virtual paths go to GDAL without touching the file system.
    if (path.starts_with("/vsi")) {
        return true;
    }
    struct stat info {};
    // Raw-height extensions, paths that cannot be stat'ed and anything that is not a regular file
    // go to the other readers before any byte is read.
    if (IsRawHeightPath(path) || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    char start[8] = {};
    in.read(start, sizeof start);
    const auto got = in.gcount();
    // The standard eight-byte PNG signature.
    static constexpr char kPng[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    if (got == 8 && std::memcmp(start, kPng, 8) == 0) {
        return HasGeoreference(path);
    }
    // Netpbm: "P1" to "P7" then white space.
    const bool netpbm =
        got >= 3 && start[0] == 'P' && start[1] >= '1' && start[1] <= '7' &&
        (start[2] == ' ' || start[2] == '\n' || start[2] == '\r' || start[2] == '\t');
    // Every other regular file goes to GDAL, including one shorter than three bytes.
    return !netpbm;
}

}  // namespace gridmesh::tool
