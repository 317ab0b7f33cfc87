# The job library: one set of freestanding sources built twice.
#   gridmesh_core  static, linked directly by unit tests (sanitizers allowed)
#   gridmesh       libgridmesh.so, the shared object a host loads: four
#                  exports, no imports, no NEEDED entries
set(GRIDMESH_LIBRARY_SOURCES
  ${PROJECT_SOURCE_DIR}/boundary/exports.cpp
  ${PROJECT_SOURCE_DIR}/mesh/vertex_step.cpp
  ${PROJECT_SOURCE_DIR}/mesh/surface_normal.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_blocks.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_sse2.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_avx2.cpp
  ${PROJECT_SOURCE_DIR}/mesh/row_kernels_avx512.cpp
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
# throws or longjmps can leave the library's frames.
set(GRIDMESH_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns> -fno-math-errno
  -fasynchronous-unwind-tables -funwind-tables
  -fvisibility=hidden -fvisibility-inlines-hidden
)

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
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/boundary/exports.map)
set_target_properties(gridmesh PROPERTIES
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/boundary/exports.map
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
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/boundary/exports.map)
  set_target_properties(gridmesh_instrumented PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  set(GRIDMESH_INSTRUMENTED_LIBRARY ${PROJECT_BINARY_DIR}/libgridmesh_instrumented.so)
endif()
