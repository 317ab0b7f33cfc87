# What `cmake --install` puts where, the CMake package and pkg-config file
# that find it, and the Debian package (`cpack -G DEB`).
#   lib/gridmesh/libgridmesh.so        the job library (not a link-time library)
#   include/gridmesh/job_abi.h         the binary boundary, for C and C++ hosts
#   include/gridmesh/gridmesh_host.h   the reference host's API
#   <libdir>/libgridmesh_host.{a,so}   the reference host
#   bin/gridmesh                       the command; finds ../lib/gridmesh itself
#   <libdir>/cmake/gridmesh/           find_package(gridmesh CONFIG)
#   <libdir>/pkgconfig/gridmesh.pc     pkg-config --cflags --libs gridmesh
include(CMakePackageConfigHelpers)

# Fixed, not <libdir>: the command looks for it at ../lib/gridmesh.
set(GRIDMESH_JOB_LIBRARY_DIR lib/gridmesh)
set(GRIDMESH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gridmesh)

install(TARGETS gridmesh LIBRARY DESTINATION ${GRIDMESH_JOB_LIBRARY_DIR} COMPONENT runtime)
install(FILES boundary/job_abi.h host/gridmesh_host.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/gridmesh COMPONENT development)
install(TARGETS gridmesh_host gridmesh_host_shared EXPORT gridmeshTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
if(TARGET gridmesh_cli)
  install(TARGETS gridmesh_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

install(EXPORT gridmeshTargets NAMESPACE gridmesh:: DESTINATION ${GRIDMESH_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(cmake/gridmeshConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/gridmeshConfig.cmake
  INSTALL_DESTINATION ${GRIDMESH_CMAKE_DIR}
  PATH_VARS GRIDMESH_JOB_LIBRARY_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/gridmeshConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/gridmeshConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/gridmeshConfigVersion.cmake
        DESTINATION ${GRIDMESH_CMAKE_DIR} COMPONENT development)

# pkg-config: paths relative to the .pc file, so the package may be moved
# (and packaged under another prefix than it was configured for).
file(RELATIVE_PATH GRIDMESH_PC_TO_PREFIX
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" GRIDMESH_PC_TO_PREFIX "${GRIDMESH_PC_TO_PREFIX}")
configure_file(cmake/gridmesh.pc.in ${PROJECT_BINARY_DIR}/generated/gridmesh.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/gridmesh.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# One Debian package with everything, installed under /usr.
set(CPACK_PACKAGE_NAME gridmesh)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Grid of heights to mesh data: checked native job library, reference host, command")
set(CPACK_PACKAGE_CONTACT "gridmesh maintainers <gridmesh@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
