// The build tree's libgridmesh.so, for tests and benchmarks run from the
// tree. Linked only into them: installed programs carry no build path.

#ifndef GRIDMESH_BUILD_LIBRARY_PATH
#error "the build passes GRIDMESH_BUILD_LIBRARY_PATH, the build tree's libgridmesh.so"
#endif

extern "C" const char* GridMeshBuildTreeLibrary() { return GRIDMESH_BUILD_LIBRARY_PATH; }
