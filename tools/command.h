// The gridmesh command: read heights, run the job through the host, write
// the mesh and the normal map.
#pragma once

namespace gridmesh::tool {

// Parses the command line and runs it; returns the exit status. Every
// failure becomes one "gridmesh: error: ..." line on stderr, never a crash.
int RunGridmesh(int argc, const char* const* argv);

}  // namespace gridmesh::tool
