// JobLibrary: loading errors name the file and the symbol; loaded libraries run.
#include <gtest/gtest.h>

#include <string>

#include "boundary/job_abi.h"
#include "host_test_support.h"

namespace gridmesh::host {
namespace {

using testing::Library;
using testing::OutputsOf;
using testing::Terrain;

// Returns the what() text of the HostError raised by loading the path; a load that succeeds fails
// the case and returns an empty string.
std::string LoadError(const std::string& path) {
    try {
        JobLibrary library(path);
    } catch (const HostError& error) {
        return error.what();
    }
    ADD_FAILURE() << path << " loaded";
    return {};
}

TEST(JobLibrary, MissingFileIsAnErrorNamingIt) {
    const std::string error = LoadError("/nonexistent/dir/libgridmesh.so");
    EXPECT_NE(error.find("'/nonexistent/dir/libgridmesh.so'"), std::string::npos) << error;
}

TEST(JobLibrary, MissingExportIsAnErrorNamingFileAndSymbol) {
    // This fixture lacks the entry point export; the expected text is joined at compile time from
    // the path and symbol macros.
    const std::string error = LoadError(HOST_FIXTURE_NO_ENTRY);
    EXPECT_EQ(error, "job library '" HOST_FIXTURE_NO_ENTRY
                     "' has no export '" GRIDMESH_EXPORT_ENTRY_POINT "'");
}

TEST(JobLibrary, UnknownServiceIsAnErrorNamingFileAndService) {
    const std::string expected =
        "job library '" HOST_FIXTURE_UNKNOWN_SERVICE
        "' asked for unknown host service 'Host.Jobs.RangeScheduler::ScheduleBatch'";
    EXPECT_EQ(LoadError(HOST_FIXTURE_UNKNOWN_SERVICE), expected);
    // A failed load leaves nothing behind that would let a second one pass.
    EXPECT_EQ(LoadError(HOST_FIXTURE_UNKNOWN_SERVICE), expected);
}

// The one-thread run on the shared library is the reference. A second object on the same file, and
// the object it is moved into, must give the same bytes with two threads. Once both are destroyed,
// the shared object must still run.
TEST(JobLibrary, SeveralObjectsOnOneFileShareItsInitialisation) {
    GridMesh expected = Terrain(9, 6);
    host::Run(Library(), expected, {.threads = 1});
    {
        JobLibrary second(Library().path());
        GridMesh mesh = Terrain(9, 6);
        host::Run(second, mesh, {.threads = 2});
        EXPECT_EQ(OutputsOf(mesh), OutputsOf(expected));

        JobLibrary moved(std::move(second));
        EXPECT_EQ(moved.path(), Library().path());
        GridMesh again = Terrain(9, 6);
        host::Run(moved, again, {.threads = 2});
        EXPECT_EQ(OutputsOf(again), OutputsOf(expected));
    }
    // Both released: the first object's library stays loaded and initialised.
    GridMesh last = Terrain(9, 6);
    host::Run(Library(), last, {.threads = 2});
    EXPECT_EQ(OutputsOf(last), OutputsOf(expected));
}

}  // namespace
}  // namespace gridmesh::host
