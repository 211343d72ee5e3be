# `cmake --install <build> --prefix <dir>` puts in place the shared library (on Windows the DLL
# and its import library), bgfetch.h, the tool, a CMake package and a pkg-config file:
#   find_package(bgfetch 1.0 REQUIRED)  target_link_libraries(host PRIVATE bgfetch::bgfetch)
#   cc host.c $(pkg-config --cflags --libs bgfetch)
include(CMakePackageConfigHelpers)

# The header's version macros, which hosts and `bgfetch --version` see, are the package's.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/bgfetch.h bgfetch_version_lines
  REGEX "^#define BGFETCH_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(bgfetch_header_version)
foreach(part MAJOR MINOR PATCH STRING)
  string(REGEX MATCH "#define BGFETCH_VERSION_${part} \"?([0-9.]+)\"?" bgfetch_match
    "${bgfetch_version_lines}")
  list(APPEND bgfetch_header_version "${CMAKE_MATCH_1}")
endforeach()
set(bgfetch_expected_version ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR}
  ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION})
if(NOT bgfetch_header_version STREQUAL bgfetch_expected_version)
  message(FATAL_ERROR "include/bgfetch.h says version ${bgfetch_header_version} (major, minor, "
    "patch, string), project() says ${bgfetch_expected_version}: make them agree")
endif()

set(BGFETCH_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bgfetch)

install(TARGETS bgfetch EXPORT bgfetchTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/bgfetch.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET bgfetch_tool)
  install(TARGETS bgfetch_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT bgfetchTargets NAMESPACE bgfetch:: FILE bgfetchTargets.cmake
  DESTINATION ${BGFETCH_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bgfetchConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bgfetchConfig.cmake INSTALL_DESTINATION ${BGFETCH_PACKAGE_DIR})
# Same major version; a package of another pointer size (a 32-bit Windows one) is refused.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bgfetchConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bgfetchConfig.cmake
  ${PROJECT_BINARY_DIR}/bgfetchConfigVersion.cmake DESTINATION ${BGFETCH_PACKAGE_DIR})

# The .pc file finds the prefix from its own place, so that --prefix at install time holds.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(BGFETCH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH BGFETCH_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" BGFETCH_PC_UP "${BGFETCH_PC_UP}")
  set(BGFETCH_PC_PREFIX "\${pcfiledir}/${BGFETCH_PC_UP}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/bgfetch.pc.in ${PROJECT_BINARY_DIR}/bgfetch.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/bgfetch.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
