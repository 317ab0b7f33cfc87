/*
 * Meshes the whole raster as one window. Output paths come from the options and are checked
 * against the inputs and each other before anything is opened. Then the input and every output are
 * opened, MeshWindow reads, meshes and writes, and the summary is printed. The files are opened
 * before the meshing, so a bad path fails early.
 */
#include "tools/single_run.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/gridmesh_host.h"
#include "tools/height_source.h"
#include "tools/outputs/gltf_writer.h"
#include "tools/outputs/same_file.h"
#include "tools/pipeline.h"
#include "tools/progress.h"
#include "tools/run_files.h"
#include "tools/run_summary.h"

namespace gridmesh::tool {
namespace {

RunFilePaths PathsOf(const Options& options, MeshFormat format) {
    const bool gltf = format == MeshFormat::Gltf;
    // Only a .gltf gets a buffer path; the empty string for other formats means no buffer file.
    return {options.output, gltf ? GltfBufferPath(options.output) : std::string(),
            options.normalMap, options.hillshade, options.slope};
}

// Before anything is read or written: an output must not overwrite an
// input, nor another output.
void RequireSeparateFiles(const Options& options, const RunFilePaths& outputs) {
    std::vector<NamedFile> inputs = {{"input", options.input}, {"hole mask", options.holesMask}};
    // Every mosaic entry but the first is checked as an input too.
    for (size_t k = 1; k < options.mosaic.size(); ++k) {
        inputs.push_back({"input", options.mosaic[k]});
    }
    RequireSeparateOutputs(inputs, {{"output", outputs.mesh},
                                    {"normal map", outputs.normalMap},
                                    {"hillshade", outputs.hillshade},
                                    {"slope", outputs.slope},
                                    {"glTF buffer", outputs.gltfBuffer}});
}

}  // namespace

void RunSingle(const Options& options) {
    const MeshFormat format = OutputFormat(options);
    const RunFilePaths paths = PathsOf(options, format);
    RequireSeparateFiles(options, paths);
    HeightSource source = OpenHeightSource(options);
    RunFiles files(paths);
    const host::JobLibrary library(host::DefaultLibraryPath());

    WholeRasterReading reading(source);
    // The trailing true sets showsStages, so each stage shows on the progress line. globe and
    // levels stay null.
    const RunInput input{reading,
                         source.name,
                         source.georeference ? &*source.georeference : nullptr,
                         ScaleFor(options, source),
                         format,
                         true};
    // The same whole window is both meshed and kept; its tile and level stay null, so no apron is
    // cut.
    const PixelWindow whole{0, 0, source.grid.width, source.grid.depth};
    // GridMesh reports a failed allocation as a HostError naming the grid.
    host::GridMesh mesh(source.grid.width, source.grid.depth, input.scale);
    // Progress draws only when not quiet and stderr is a terminal.
    Progress progress(stderr, !options.quiet && isatty(STDERR_FILENO));
    const WindowRecord record =
        MeshWindow(options, input, {whole, whole, source.name}, mesh, files, library, progress);
    if (!options.quiet) {
        // When the mesh or an image is streamed to stdout, the summary goes to stderr so it does
        // not mix into that stream.
        PrintSummary(record, options, files.anyOnStandardOutput() ? stderr : stdout);
    }
}

}  // namespace gridmesh::tool
