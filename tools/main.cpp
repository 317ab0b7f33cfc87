/*
 * Hands the process's arguments to RunGridmesh and returns its exit status.
 */
#include "tools/command.h"

int main(int argc, char** argv) { return gridmesh::tool::RunGridmesh(argc, argv); }
