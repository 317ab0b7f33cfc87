# The job library: one set of freestanding sources built twice.
#   gridmesh_core  static, linked directly by unit tests (sanitizers allowed)
#   gridmesh       libgridmesh.so, the shared object a host loads: four
#                  exports, no imports, no NEEDED entries
set(GRIDMESH_LIBRARY_SOURCES
  ${PROJECT_SOURCE_DIR}/boundary/exports.cpp
  ${PROJECT_SOURCE_DIR}/mesh/vertex_step.cpp
  ${PROJECT_SOURCE_DIR}/mesh/surface_normal.cpp
  ${PROJECT_SOURCE_DIR}/mesh/run_range.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernel_choice.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_scalar.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_sse2.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_avx2.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_avx512f.cpp
  ${PROJECT_SOURCE_DIR}/mesh/streamed_rows.cpp
  ${PROJECT_SOURCE_DIR}/mesh/instruction_sets.cpp
  ${PROJECT_SOURCE_DIR}/safety/checked_access.cpp
  ${PROJECT_SOURCE_DIR}/safety/out_of_range.cpp
  ${PROJECT_SOURCE_DIR}/safety/message_buffer.cpp
  ${PROJECT_SOURCE_DIR}/safety/number_format.cpp
)

# Freestanding code: nothing that needs a runtime. The compiler's own calls
# are switched off: loops recognised as memset/memcpy, the stack protector,
# errno-setting sqrtf (clang has no loop-to-memset pass to switch off; the
# boundary check would catch one). Unwind tables stay, so a host whose native_abort
# throws or longjmps can leave the library's frames. The streamed rows keep a
# 15 KiB staging area on the stack, more than a guard page: stack-clash
# protection touches each page of such a frame in order (inline probes, no
# call), so a host thread short of stack faults on its guard page rather
# than writing past it.
set(GRIDMESH_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fstack-clash-protection $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns> -fno-math-errno
  -fasynchronous-unwind-tables -funwind-tables
  -fvisibility=hidden -fvisibility-inlines-hidden
)

# The export names live in boundary/job_abi.h alone. A small host program
# built from it writes the version script and the sorted name list that the
# boundary check compares against.
add_executable(gridmesh_export_names ${PROJECT_SOURCE_DIR}/cmake/export_names.c)
target_include_directories(gridmesh_export_names PRIVATE ${PROJECT_SOURCE_DIR})
set(GRIDMESH_EXPORTS_MAP ${PROJECT_BINARY_DIR}/generated/exports.map)
set(GRIDMESH_EXPORT_NAMES ${PROJECT_BINARY_DIR}/generated/export_names.txt)
add_custom_command(
  OUTPUT ${GRIDMESH_EXPORTS_MAP} ${GRIDMESH_EXPORT_NAMES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND gridmesh_export_names map > ${GRIDMESH_EXPORTS_MAP}
  COMMAND gridmesh_export_names list > ${GRIDMESH_EXPORT_NAMES}
  DEPENDS gridmesh_export_names ${PROJECT_SOURCE_DIR}/boundary/job_abi.h
  COMMENT "Export names from boundary/job_abi.h"
  VERBATIM)
add_custom_target(gridmesh_export_list DEPENDS ${GRIDMESH_EXPORTS_MAP} ${GRIDMESH_EXPORT_NAMES})

add_library(gridmesh_core STATIC ${GRIDMESH_LIBRARY_SOURCES})
target_include_directories(gridmesh_core PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(gridmesh_core PRIVATE ${GRIDMESH_FREESTANDING_FLAGS})
target_link_libraries(gridmesh_core PUBLIC gridmesh_sanitize)
set_target_properties(gridmesh_core PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(gridmesh SHARED ${GRIDMESH_LIBRARY_SOURCES})
target_include_directories(gridmesh PRIVATE ${PROJECT_SOURCE_DIR})
# Optimised whatever the build type: at -O0 the compiler may call memcpy for
# record copies.
target_compile_options(gridmesh PRIVATE ${GRIDMESH_FREESTANDING_FLAGS} -O2)
target_link_options(gridmesh PRIVATE
  -nostdlib -nodefaultlibs -Wl,--no-undefined -Wl,-z,defs -Wl,-z,now -Wl,--eh-frame-hdr
  -Wl,--version-script=${GRIDMESH_EXPORTS_MAP})
add_dependencies(gridmesh gridmesh_export_list)
# Built where it is installed relative to the gridmesh command
# (lib/gridmesh beside bin/, here beside tools/), so both find it alike.
set_target_properties(gridmesh PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/gridmesh
  LINK_DEPENDS ${GRIDMESH_EXPORTS_MAP}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# Under a sanitizer the same sources are also built as an instrumented shared
# object, which the host's tests load in place of libgridmesh.so, so that the
# sanitizer sees the library's own accesses too (under TSan, the workers'
# writes into the host's arrays). It imports the sanitizer runtime and is
# never shipped.
if(GRIDMESH_SANITIZE)
  add_library(gridmesh_instrumented SHARED ${GRIDMESH_LIBRARY_SOURCES})
  target_include_directories(gridmesh_instrumented PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(gridmesh_instrumented PRIVATE ${GRIDMESH_FREESTANDING_FLAGS})
  target_link_libraries(gridmesh_instrumented PRIVATE gridmesh_sanitize)
  target_link_options(gridmesh_instrumented PRIVATE
    -Wl,--version-script=${GRIDMESH_EXPORTS_MAP})
  add_dependencies(gridmesh_instrumented gridmesh_export_list)
  set_target_properties(gridmesh_instrumented PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set(GRIDMESH_INSTRUMENTED_LIBRARY ${PROJECT_BINARY_DIR}/libgridmesh_instrumented.so)
endif()
