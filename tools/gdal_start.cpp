#include <cpl_error.h>
#include <gdal_priv.h>
#include <proj.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "tools/gridmesh.h"

namespace gridmesh::tool {
namespace {

std::atomic<bool> gVerbose{false};
// The last error GDAL reported on this thread, for the ToolError of the call.
thread_local std::string tLastGdalError;

void RouteGdalMessage(CPLErr level, CPLErrorNum, const char* message) {
    if (level >= CE_Failure) {
        tLastGdalError = OneLine(message ? message : "");
        return;
    }
    if (level == CE_Warning && gVerbose.load()) {
        std::fprintf(stderr, "gridmesh: warning: %s\n", OneLine(message ? message : "").c_str());
    }
}

// PROJ, under GDAL, logs to stderr itself from its default context (a
// corrupt GeoTIFF's unknown unit code, say); those lines are GDAL's
// warnings too.
void RouteProjMessage(void*, int level, const char* message) {
    if (level <= PJ_LOG_ERROR) {
        RouteGdalMessage(CE_Warning, CPLE_AppDefined, message);
    }
}

}  // namespace

void StartGdal() {
    static std::once_flag once;
    std::call_once(once, [] {
        CPLSetErrorHandler(RouteGdalMessage);
        proj_log_func(nullptr, nullptr, RouteProjMessage);
        GDALAllRegister();
    });
}

void SetGdalVerbose(bool verbose) { gVerbose.store(verbose); }

// GDAL's own text for the failure just reported, or `fallback`.
std::string TakeGdalError(const std::string& fallback) {
    std::string message = tLastGdalError.empty() ? fallback : tLastGdalError;
    tLastGdalError.clear();
    return message;
}

void ClearGdalError() { tLastGdalError.clear(); }

}  // namespace gridmesh::tool
