# The command's folder rule: a file in tools/inputs/, tools/stages/ or
# tools/outputs/ includes (with quotes) only headers of its own folder, the
# vocabulary header tools/gridmesh.h, the host's public header and the
# library's boundary header; the vocabulary header itself includes none of
# the folders. Angle-bracket includes (the standard library, GDAL, libpng...)
# are free. Only the run code in tools/ wires the folders together.
#   cmake -DSOURCE_DIR=<tree> -P folder_rule.cmake
# Prints every forbidden include as "FILE:LINE: includes HEADER" and fails.
cmake_minimum_required(VERSION 3.22)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "folder_rule: set SOURCE_DIR to the tree to check")
endif()

set(outside_allowed "tools/gridmesh.h" "host/gridmesh_host.h" "boundary/job_abi.h")

# Appends FILE's forbidden quoted includes to `violations`; `own` is the
# folder whose headers it may include (empty for none).
function(check_file file own)
  file(STRINGS "${file}" lines)
  set(number 0)
  set(found "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      if(header IN_LIST outside_allowed)
        continue()
      endif()
      if(own AND header MATCHES "^tools/${own}/[^/]+$")
        continue()
      endif()
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
      list(APPEND found "${shown}:${number}: includes ${header}")
    endif()
  endforeach()
  set(violations ${violations} ${found} PARENT_SCOPE)
endfunction()

set(violations "")
set(checked 0)
foreach(folder inputs stages outputs)
  file(GLOB sources "${SOURCE_DIR}/tools/${folder}/*.h" "${SOURCE_DIR}/tools/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    check_file("${source}" "${folder}")
    math(EXPR checked "${checked} + 1")
  endforeach()
endforeach()
if(EXISTS "${SOURCE_DIR}/tools/gridmesh.h")
  check_file("${SOURCE_DIR}/tools/gridmesh.h" "")
  math(EXPR checked "${checked} + 1")
endif()

if(checked EQUAL 0)
  message(FATAL_ERROR "folder_rule: no source found under ${SOURCE_DIR}/tools")
endif()
if(violations)
  list(JOIN violations "\n" text)
  message(FATAL_ERROR "folder_rule: forbidden includes (see CONTRIBUTING.md, the dependency rule):\n${text}")
endif()
message(STATUS "folder_rule: ${checked} files keep the folder rule")
