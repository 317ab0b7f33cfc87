#include "tools/command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <string_view>

#include "host/gridmesh_host.h"
#include "tools/gridmesh.h"
#include "tools/info.h"
#include "tools/options.h"
#include "tools/single_run.h"
#include "tools/tiled_run.h"

namespace gridmesh::tool {
namespace {

int ReportError(std::string_view message) {
    std::fflush(stdout);
    if (isatty(STDERR_FILENO)) {
        std::fputs("\r\x1b[K", stderr);  // clear a progress line
    }
    std::fprintf(stderr, "gridmesh: error: %s\n", OneLine(message).c_str());
    return kExitFailure;
}

// The help and the summary sit in stdout's buffer until here, so this is
// where a failure to write them (a full disk, a closed stdout) shows.
int FlushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) {
        return kExitOk;
    }
    const int error = errno != 0 ? errno : EIO;
    // The reader has gone (SIGPIPE inherited as ignored): end quietly, as
    // other command-line tools do.
    if (error == EPIPE) {
        return kExitFailure;
    }
    return ReportError("cannot write to standard output: " + SystemErrorText(error));
}

int RunCommand(int argc, const char* const* argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "tileset") {
        return RunTilesetCommand(argc, argv);
    }
    if (argc >= 2 && std::string_view(argv[1]) == "info") {
        return RunInfoCommand(argc, argv);
    }
    try {
        const ParseOutcome parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
        if (!parsed.options) {
            return parsed.exitCode;
        }
        SetGdalVerbose(parsed.options->verbose);
        if (parsed.options->tileSize) {
            RunTiled(*parsed.options);
        } else {
            RunSingle(*parsed.options);
        }
        return kExitOk;
    } catch (const UsageError& error) {
        ReportError(error.what());
        return kExitUsage;
    } catch (const host::JobError& error) {
        return ReportError("the job failed: " + error.typeName() + ": " + error.message());
    } catch (const std::bad_alloc&) {
        return ReportError("out of memory");
    } catch (const std::exception& error) {
        return ReportError(error.what());
    } catch (...) {
        return ReportError("unexpected failure");
    }
}

}  // namespace

int RunGridmesh(int argc, const char* const* argv) {
    // The help and the summary stay in this buffer until FlushStandardOutput,
    // so a failed write is seen there once, with its own errno.
    static char standardOutputBuffer[1 << 16];
    std::setvbuf(stdout, standardOutputBuffer, _IOFBF, sizeof standardOutputBuffer);
    const int status = RunCommand(argc, argv);
    return status == kExitOk ? FlushStandardOutput() : status;
}

}  // namespace gridmesh::tool
