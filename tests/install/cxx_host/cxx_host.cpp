// An engine's C++ host against an installed gridmesh, through the reference
// host's API: meshes a 3 x 3 grid with a hole, checks it, then checks that a
// write to an array made read-only fails the run with the host's exception.
// Exit 0: all as expected.
#include <gridmesh/gridmesh_host.h>
#include <gridmesh/job_abi.h>

#include <algorithm>
#include <array>
#include <iostream>

namespace gh = gridmesh::host;

namespace {

int gFailures = 0;

void Expect(bool condition, const char* what) {
    if (!condition) {
        std::cerr << "cxx_host: FAILED: " << what << '\n';
        ++gFailures;
    }
}

}  // namespace

int main() {
    gh::JobLibrary library(GRIDMESH_JOB_LIBRARY);
    gh::GridMesh mesh(3, 3, {2.0f, 4.0f, 1.0f});
    mesh.heights()[8] = 0.5f;
    mesh.quadFlags()[3] = 0;  // cell (1, 1) is a hole
    const gh::RunStats stats = gh::Run(library, mesh, {.threads = 2, .batch = 2});

    Expect(stats.ranges >= 5, "nine samples in ranges of two");
    const gh::Float3 raised = mesh.vertices()[8];
    Expect(raised.x == 4.0f && raised.y == 2.0f && raised.z == 2.0f, "sample (2, 2) at (4, 2, 2)");
    const std::array<int32_t, 6> firstCell{0, 4, 1, 0, 3, 4};
    Expect(std::ranges::equal(mesh.triangles().subspan(0, 6), firstCell), "cell 0's triangles");
    Expect(std::ranges::all_of(mesh.triangles().subspan(18, 6), [](int32_t v) { return v == 0; }),
           "the hole gets six zeros");

    mesh.setReadOnly(gh::ArrayId::Normals, true);
    try {
        gh::Run(library, mesh);
        Expect(false, "a run that writes a read-only array fails");
    } catch (const gh::JobError& error) {
        Expect(error.typeName() == "System.InvalidOperationException", error.what());
    }

    if (gFailures == 0) {
        std::cout << "cxx_host: 3 x 3 grid meshed through gridmesh::host, refused write caught\n";
    }
    return gFailures == 0 ? 0 : 1;
}
