# `cmake --install <build> --prefix <dir>` puts in place the shared library (on Windows the DLL,
# its import libraries and bgfetch.def), bgfetch.h with bgfetch_version.h, the tool, a CMake
# package, a pkg-config file and the licence:
#   find_package(bgfetch 1.0 REQUIRED)  target_link_libraries(host PRIVATE bgfetch::bgfetch)
#   cc host.c $(pkg-config --cflags --libs bgfetch)
include(CMakePackageConfigHelpers)

set(BGFETCH_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bgfetch)

install(TARGETS bgfetch EXPORT bgfetchTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/bgfetch.h ${PROJECT_BINARY_DIR}/include/bgfetch_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET bgfetch_tool)
  install(TARGETS bgfetch_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(WIN32)
  # The .def file the import libraries come from, for a host's own tools (lib /def:...).
  install(FILES ${PROJECT_SOURCE_DIR}/src/bgfetch.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(TARGET bgfetch_msvc_import)
    install(FILES ${PROJECT_BINARY_DIR}/bgfetch.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()

# The MIT licence asks for its notice in every copy: share/doc/bgfetch/LICENSE, or LICENSE at the
# top of a Windows prefix (the zip's), where a Windows developer looks for it. The .deb holds it
# as /usr/share/doc/bgfetch/copyright instead (cmake/Package.cmake).
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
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
# What a static link would need beside the library: the TLS libraries it was built with.
# Libs.private rather than Requires.private: pkg-config would want OpenSSL's and libidn2's .pc
# files (from the -dev packages) even for --cflags, which a host of the shared library does not
# need.
set(BGFETCH_PC_PRIVATE "")
if(BGFETCH_TLS AND NOT WIN32)
  set(BGFETCH_PC_PRIVATE "Libs.private: -lssl -lcrypto -lidn2\n")
elseif(BGFETCH_TLS)
  set(BGFETCH_PC_PRIVATE "Libs.private: -lsecur32 -lcrypt32 -lws2_32\n")
elseif(NOT WIN32)
  set(BGFETCH_PC_PRIVATE "Libs.private: -lidn2\n")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/bgfetch.pc.in ${PROJECT_BINARY_DIR}/bgfetch.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/bgfetch.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
