/*
 * Builds raster images derived from heights, and their placement. Helpers find hole samples from
 * the cell flags, gather a sample's 3x3 neighbourhood with its edges extrapolated, and turn a
 * Georeference into a GDAL geotransform or world file. WriteTerrainImage picks the format by
 * extension. A GeoTIFF is rendered by GDAL into a /vsimem file and then copied to the output. A
 * PNG is encoded row by row as grey, or grey plus alpha when there are holes, and gets world-file
 * and .aux.xml sidecars when a placement is given and the output is not a stream. Rows come from
 * image.fillRow, with NaN marking a hole.
 */
#include "tools/outputs/terrain_image.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tools/gridmesh.h"
#include "tools/outputs/png_writer.h"

namespace gridmesh::tool {

// A sample is a hole when no cell using it as a corner is on. Cells are (width - 1) x (depth - 1),
// so sample (0,0) checks only cell (0,0), and an interior sample (x,z) checks cells x-1..x by
// z-1..z.
bool IsHoleSample(const HeightField& field, int32_t x, int32_t z) {
    const int32_t cellsAcross = field.grid.width - 1;
    for (int32_t cz = std::max(z - 1, 0); cz <= std::min(z, field.grid.depth - 2); ++cz) {
        for (int32_t cx = std::max(x - 1, 0); cx <= std::min(x, cellsAcross - 1); ++cx) {
            if (field.cellFlags[size_t(cz) * size_t(cellsAcross) + size_t(cx)] != 0) {
                return false;
            }
        }
    }
    return true;
}

// Stops at the first hole; it scans every sample of the window only when there is none.
bool AnyHoleSample(const HeightField& field, const PixelWindow& window) {
    for (int32_t z = window.z; z < window.z + window.depth; ++z) {
        for (int32_t x = window.x; x < window.x + window.width; ++x) {
            if (IsHoleSample(field, x, z)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// A height of the window, or none for a hole or a sample off the grid.
struct Neighbour {
    float height = 0;
    bool valid = false;
};

Neighbour At(const HeightField& field, int32_t x, int32_t z) {
    if (x < 0 || z < 0 || x >= field.grid.width || z >= field.grid.depth ||
        (!field.allCellsOn && IsHoleSample(field, x, z))) {
        return {};
    }
    return {field.heights[size_t(z) * size_t(field.grid.width) + size_t(x)], true};
}

// The height one step beyond `a`, away from `b`: 2a - b, computed in float
// as gdaldem does.
Neighbour Beyond(Neighbour a, Neighbour b) {
    if (!a.valid || !b.valid) {
        return {};
    }
    // Continues the slope: a = 10 and b = 12 give 8.
    return {2.0f * a.height - b.height, true};
}

}  // namespace

std::optional<std::array<float, 9>> WindowAround(const HeightField& field, int32_t x, int32_t z) {
    const Neighbour centre = At(field, x, z);
    if (!centre.valid) {
        return std::nullopt;
    }
    const int32_t last = field.grid.width - 1, bottom = field.grid.depth - 1;
    std::array<Neighbour, 9> w;
    // For a grid one row deep, inner equals z, so the extrapolated row is 2a - a, the edge height
    // itself.
    if (z == 0 || z == bottom) {
        // Along the first and last rows columns are clamped, and the row
        // beyond the edge extrapolated from the two inside.
        const int32_t inner = z == 0 ? std::min(1, bottom) : std::max(bottom - 1, 0);
        // At x = 0 the left column repeats x itself.
        const int32_t columns[3] = {std::max(x - 1, 0), x, std::min(x + 1, last)};
        for (int k = 0; k < 3; ++k) {
            const Neighbour edge = At(field, columns[k], z), in = At(field, columns[k], inner);
            const Neighbour out = Beyond(edge, in);
            // For the first row, the extrapolated row fills the first three entries; for the last
            // row, it fills the last three.
            w[size_t(k)] = z == 0 ? out : in;
            w[size_t(3 + k)] = edge;
            w[size_t(6 + k)] = z == 0 ? in : out;
        }
    } else {
        // Interior rows: a column off the left or right edge is extrapolated from the two nearest
        // columns of the same row. With a width of one, the second column is off the grid, so
        // Beyond gives none.
        for (int r = 0; r < 3; ++r) {
            const int32_t row = z - 1 + r;
            for (int k = 0; k < 3; ++k) {
                const int32_t column = x - 1 + k;
                if (column < 0) {
                    w[size_t(3 * r + k)] = Beyond(At(field, 0, row), At(field, 1, row));
                } else if (column > last) {
                    w[size_t(3 * r + k)] = Beyond(At(field, last, row), At(field, last - 1, row));
                } else {
                    w[size_t(3 * r + k)] = At(field, column, row);
                }
            }
        }
    }
    std::array<float, 9> heights;
    for (size_t k = 0; k < 9; ++k) {
        // A hole or a failed extrapolation takes the centre's height, so the window is always
        // full.
        heights[k] = w[k].valid ? w[k].height : centre.height;
    }
    return heights;
}

ImagePlacement PlacementOf(const Georeference& geo, int32_t column, int32_t row) {
    ImagePlacement placement;
    // Samples are pixel centres, so the corner moves half a cell back: originX 100, cellX 2 and
    // column 0 give 99. Rows go down, so y steps by -cellZ and row 0 starts half a cell above
    // originY.
    placement.geoTransform = {geo.originX + (column - 0.5) * geo.cellX, geo.cellX, 0.0,
                              geo.originY - (row - 0.5) * geo.cellZ,    0.0,       -geo.cellZ};
    placement.crsWkt = geo.crsWkt;
    return placement;
}

ImageKind ImageKindFor(const std::string& path) {
    return HasExtension(path, ".tif") || HasExtension(path, ".tiff") ? ImageKind::GeoTiff
                                                                     : ImageKind::Png;
}

std::string WorldFilePath(const std::string& pngPath) {
    return std::filesystem::path(pngPath).replace_extension(".pgw").string();
}

std::string WorldFileText(const ImagePlacement& placement) {
    const auto& gt = placement.geoTransform;
    char text[256];
    // World-file order: x size, the two rotation terms and y size, then the centre of the top-left
    // pixel. The half pixel is therefore added back to the corner; %.17g keeps every double exact.
    std::snprintf(text, sizeof text, "%.17g\n%.17g\n%.17g\n%.17g\n%.17g\n%.17g\n", gt[1], gt[4],
                  gt[2], gt[5], gt[0] + 0.5 * gt[1] + 0.5 * gt[2],
                  gt[3] + 0.5 * gt[4] + 0.5 * gt[5]);
    return text;
}

namespace {

void WritePng(const TerrainImage& image, OutputFile& out, const ProgressCallback& progress) {
    // An alpha channel is added only when the image has holes.
    const int channels = image.hasHoles ? 2 : 1;
    std::vector<float> values(size_t(image.grid.width));
    const auto fillRow = [&](int32_t z, uint8_t* pixels) {
        image.fillRow(z, values.data());
        for (size_t x = 0; x < values.size(); ++x) {
            const bool hole = std::isnan(values[x]);
            // A hole is grey 0 with alpha 0.
            pixels[size_t(channels) * x] = hole ? 0 : image.toGrey(values[x]);
            if (channels == 2) {
                pixels[2 * x + 1] = hole ? 0 : 255;
            }
        }
    };
    WriteGridPng(image.grid, channels, fillRow, out, progress);
}

// The sidecars GDAL and GIS programs read for a PNG: the world file, and an
// .aux.xml holding the CRS.
std::vector<std::unique_ptr<OutputFile>> WritePngSidecars(const std::string& pngPath,
                                                          const ImagePlacement& placement) {
    std::vector<std::unique_ptr<OutputFile>> files;
    const std::string world = WorldFileText(placement);
    files.push_back(std::make_unique<OutputFile>(WorldFilePath(pngPath)));
    files.back()->write(world.data(), world.size());
    if (!placement.crsWkt.empty()) {
        // The CRS is escaped for XML and released with CPLFree once copied.
        char* escaped = CPLEscapeString(placement.crsWkt.c_str(), -1, CPLES_XML);
        const std::string aux =
            std::string("<PAMDataset>\n  <SRS>") + escaped + "</SRS>\n</PAMDataset>\n";
        CPLFree(escaped);
        files.push_back(std::make_unique<OutputFile>(pngPath + ".aux.xml"));
        files.back()->write(aux.data(), aux.size());
    }
    return files;
}

// GDAL writes the GeoTIFF in memory; its bytes then go to the output file,
// which may be a pipe and is committed with the run's other files.
std::string MemoryPath() {
    static std::atomic<int> next{0};
    // The counter gives each call its own in-memory name, so concurrent writes never share a file.
    return "/vsimem/gridmesh-image-" + std::to_string(next++) + ".tif";
}

struct MemoryFile {
    std::string path;
    // Removes the in-memory file on scope exit, on throws as well.
    ~MemoryFile() { VSIUnlink(path.c_str()); }
};

void FillGeoTiff(GDALDataset& dataset, const TerrainImage& image, const ImagePlacement* placement,
                 const ProgressCallback& progress, const std::string& target) {
    GDALRasterBand& band = *dataset.GetRasterBand(1);
    band.SetNoDataValue(image.noData);
    if (placement) {
        std::array<double, 6> gt = placement->geoTransform;
        dataset.SetGeoTransform(gt.data());
        if (!placement->crsWkt.empty()) {
            OGRSpatialReference crs;
            if (crs.importFromWkt(placement->crsWkt.c_str()) == OGRERR_NONE) {
                dataset.SetSpatialRef(&crs);
            }
        }
    }
    std::vector<float> row(size_t(image.grid.width));
    for (int32_t z = 0; z < image.grid.depth; ++z) {
        image.fillRow(z, row.data());
        for (float& value : row) {
            // A GeoTIFF marks holes with the band's no-data value rather than NaN.
            value = std::isnan(value) ? float(image.noData) : value;
        }
        if (band.RasterIO(GF_Write, 0, z, image.grid.width, 1, row.data(), image.grid.width, 1,
                          GDT_Float32, 0, 0, nullptr) != CE_None) {
            throw ToolError("cannot write " + target + ": " + CPLGetLastErrorMsg());
        }
        // Progress is reported every 64 rows, as in the PNG path.
        if (progress && (z & 63) == 63) {
            progress(double(z + 1) / double(image.grid.depth));
        }
    }
}

void WriteGeoTiff(const TerrainImage& image, OutputFile& out, const ImagePlacement* placement,
                  const ProgressCallback& progress) {
    StartGdal();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (!driver) {
        throw ToolError("cannot write " + out.target() + ": GDAL has no GeoTIFF driver");
    }
    const MemoryFile memory{MemoryPath()};
    const char* options[] = {"COMPRESS=DEFLATE", "TILED=YES", nullptr};
    GDALDataset* dataset =
        driver->Create(memory.path.c_str(), image.grid.width, image.grid.depth, 1,
                       image.floatValues ? GDT_Float32 : GDT_Byte, const_cast<char**>(options));
    if (!dataset) {
        throw ToolError("cannot write " + out.target() + ": " + CPLGetLastErrorMsg());
    }
    try {
        FillGeoTiff(*dataset, image, placement, progress, out.target());
    } catch (...) {
        // The dataset is closed before rethrowing; MemoryFile then removes its file.
        GDALClose(GDALDataset::ToHandle(dataset));
        throw;
    }
    // The error state is reset first, so only failures raised while closing, which flushes the
    // compressed tiles, are caught below.
    CPLErrorReset();
    GDALClose(GDALDataset::ToHandle(dataset));
    if (CPLGetLastErrorType() >= CE_Failure) {
        throw ToolError("cannot write " + out.target() + ": " + CPLGetLastErrorMsg());
    }
    vsi_l_offset size = 0;
    // FALSE leaves the buffer owned by /vsimem; it stays valid until MemoryFile unlinks it, after
    // out.write.
    const GByte* bytes = VSIGetMemFileBuffer(memory.path.c_str(), &size, FALSE);
    out.write(bytes, size_t(size));
    if (progress) {
        progress(1.0);
    }
}

}  // namespace

std::vector<std::unique_ptr<OutputFile>> WriteTerrainImage(const TerrainImage& image,
                                                           OutputFile& out,
                                                           const ImagePlacement* placement,
                                                           const ProgressCallback& progress) {
    if (ImageKindFor(out.target()) == ImageKind::GeoTiff) {
        WriteGeoTiff(image, out, placement, progress);
        // A GeoTIFF carries its placement inside, so it needs no sidecars.
        return {};
    }
    WritePng(image, out, progress);
    return PngSidecars(out, placement);
}

std::vector<std::unique_ptr<OutputFile>> PngSidecars(const OutputFile& png,
                                                     const ImagePlacement* placement) {
    // A stream has no path beside which sidecars could go.
    if (!placement || png.isStream()) {
        return {};
    }
    return WritePngSidecars(png.target(), *placement);
}

}  // namespace gridmesh::tool
