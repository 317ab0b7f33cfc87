// Readers for heightmap files, one row at a time, so a caller can decode
// straight into its own height array without a whole-image copy.
//
//   auto reader = HeightmapReader::Open("terrain.png", std::nullopt);
//   for (int32_t z = 0; z < reader->size().depth; ++z)
//       reader->readRow(heights.subspan(z * width, width));
//
// Integer pixels become heights in [0, 1] (value / maximum value); float
// samples are passed on as stored: NaN (nodata) included, infinity refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/gridmesh.h"

namespace gridmesh::tool {

class HeightmapReader {
public:
    // Opens `path` and reads its header. The format comes from the file's
    // signature (PNG, PGM P5 or P2) or, for headerless raw samples, from the
    // extension: .r16 (little-endian unsigned 16-bit), .r32 or .f32 (float32).
    // Raw files need `rawSize`, whose sample count must match the file length.
    // `checkSize`, when given, vets the declared size before any allocation
    // for it: a header alone can declare billions of samples. A regular file
    // too short for the samples its header declares (binary PGM exactly, text
    // PGM at two bytes a sample) is reported as truncated here, not after
    // the caller has allocated the grid.
    // A PNG is read as `encoding` says: an RGB encoding takes 8-bit RGB or
    // RGBA (alpha ignored) and gives float heights; only PNGs take one.
    // Throws ToolError for unreadable, corrupt, truncated or non-grey files
    // (not RGB with an RGB encoding) and UsageError for a raw file without
    // `rawSize`.
    static std::unique_ptr<HeightmapReader> Open(const std::string& path,
                                                 std::optional<GridSize> rawSize,
                                                 const SizeCheck& checkSize = {},
                                                 HeightEncoding encoding = HeightEncoding::Grey);

    virtual ~HeightmapReader() = default;

    GridSize size() const { return size_; }
    // True when samples are floats, stored in world units rather than [0, 1].
    bool storesFloats() const { return storesFloats_; }
    // "16-bit PNG", "ASCII PGM", "float32 raw"...: for summaries and messages.
    const std::string& formatName() const { return formatName_; }

    // Decodes the next row into `row`, which holds size().width floats.
    // Throws ToolError on truncated or corrupt data and infinite floats.
    void readRow(std::span<float> row) {
        decodeRow(row);
        ++nextRow_;
    }

    // True when readRowPart works: rows in any order, as from GDAL rasters
    // and raw files on disk, so a tiled run reads only each tile's window.
    virtual bool readsAnyRow() const { return false; }
    // Decodes row.size() samples of grid row `z` from column `x` on, whatever
    // was read before. Throws ToolError as readRow does, or when the reader
    // cannot (readsAnyRow() false).
    virtual void readRowPart(int32_t z, int32_t x, std::span<float> row);
    // True when reading part of a row decodes all of it (compressed strips
    // as wide as the raster): a tiled run then reads whole rows, once.
    virtual bool decodesWholeRows() const { return false; }

protected:
    HeightmapReader(std::string path, GridSize size, bool storesFloats, std::string formatName)
        : path_(std::move(path)),
          size_(size),
          storesFloats_(storesFloats),
          formatName_(std::move(formatName)) {}

    // The row being decoded, for messages: 0 for the first.
    int32_t nextRow() const { return nextRow_; }
    // A reader that has moved to row `z` by readRowPart carries on from the
    // row after it in readRow.
    void continueAfterRow(int32_t z) { nextRow_ = z + 1; }

    const std::string path_;

private:
    // Each format's decoding of the row numbered nextRow().
    virtual void decodeRow(std::span<float> row) = 0;

    int32_t nextRow_ = 0;  // counted by readRow
    GridSize size_;
    bool storesFloats_;
    std::string formatName_;
};

// True when `path` ends in .r16, .r32 or .f32 (any case): a headerless file
// whose grid size must come from the command line.
bool IsRawHeightPath(std::string_view path);

}  // namespace gridmesh::tool
