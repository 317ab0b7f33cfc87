/*
 * Opens a heightmap file and hands the open stream to the reader for its format. Raw files are
 * chosen by extension, and PGM and PNG by signature bytes read from the stream. The FilePtr is
 * moved into the chosen opener, so the reader it returns owns the file. Grey PNGs go to OpenPng
 * and PNGs with another encoding to OpenEncodedPng. The base readRowPart throws, so only readers
 * that override it read rows out of order.
 */
#include "tools/inputs/heightmap_reader.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "tools/gridmesh.h"
#include "tools/inputs/pgm_reader.h"
#include "tools/inputs/png_reader.h"
#include "tools/inputs/raw_reader.h"
#include "tools/inputs/reader_file.h"

namespace gridmesh::tool {
namespace {

// fopen can succeed on a directory, so fstat catches that before any signature bytes are read. A
// failing fstat is not treated as an error, and the file is passed on.
FilePtr OpenForReading(const std::string& path) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw ToolError("cannot open " + path + ": " + SystemErrorText(errno));
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw ToolError(path + ": is a directory, not an image");
    }
    return file;
}

// Reads up to `size` bytes, fewer only at the end of the data.
size_t ReadUpTo(std::FILE* file, const std::string& path, unsigned char* bytes, size_t size) {
    const size_t got = std::fread(bytes, 1, size, file);
    if (got < size && std::ferror(file)) {
        throw ToolError("cannot read " + path + ": " + SystemErrorText(errno));
    }
    return got;
}

}  // namespace

// Base version for readers whose readsAnyRow() is false; reaching it is a program error, not bad
// input.
void HeightmapReader::readRowPart(int32_t, int32_t, std::span<float>) {
    throw ToolError("internal error: " + path_ + " is read row after row only");
}

bool IsRawHeightPath(std::string_view path) {
    return HasExtension(path, ".r16") || HasExtension(path, ".r32") || HasExtension(path, ".f32");
}

std::unique_ptr<HeightmapReader> HeightmapReader::Open(const std::string& path,
                                                       std::optional<GridSize> rawSize,
                                                       const SizeCheck& checkSize,
                                                       HeightEncoding encoding) {
    FilePtr file = OpenForReading(path);
    // Raw files have no signature, so the extension is checked before any byte is consumed.
    if (IsRawHeightPath(path)) {
        return OpenRaw(path, std::move(file), rawSize, checkSize);
    }

    // The signature is read in two steps, never seeking back, so a pipe
    // works: two bytes tell a PGM, a PNG needs all eight.
    unsigned char signature[8] = {};
    const size_t got = ReadUpTo(file.get(), path, signature, 2);
    if (got == 0) {
        throw ToolError(path + ": is empty");
    }
    // The check accepts P1 to P7 so that OpenPgm can name the exact Netpbm kind it refuses, such
    // as a colour PPM, instead of the generic message below.
    if (got == 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '7') {
        return OpenPgm(path, std::move(file), char(signature[1]), checkSize);
    }
    // Short-circuiting reads six more bytes only after two arrived. A file of 2 to 7 bytes fails
    // png_sig_cmp and falls through to the errors below.
    if (got == 2 && ReadUpTo(file.get(), path, signature + 2, 6) == 6 &&
        png_sig_cmp(signature, 0, sizeof signature) == 0) {
        return encoding == HeightEncoding::Grey
                   ? OpenPng(path, std::move(file), checkSize)
                   : OpenEncodedPng(path, std::move(file), checkSize, encoding);
    }
    // For example, --encoding given with a PGM or an unknown file ends here.
    if (encoding != HeightEncoding::Grey) {
        throw ToolError(path + ": --encoding applies to PNG images only");
    }
    throw ToolError(path +
                    ": not a PNG or PGM image (headerless raw heights need the extension "
                    ".r16, .r32 or .f32)");
}

}  // namespace gridmesh::tool
