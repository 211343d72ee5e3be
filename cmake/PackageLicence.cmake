# Run by cpack on the staged files of each package, before it packs them: in the .deb the
# licence is /usr/share/doc/bgfetch/copyright, in Debian's format (cmake/Package.cmake makes it),
# in place of the LICENSE that `cmake --install` put there. The other packages keep LICENSE.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(bgfetch_docdir
    "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_BGFETCH_DOCDIR}")
  if(NOT EXISTS "${bgfetch_docdir}/LICENSE")
    message(FATAL_ERROR "no LICENSE staged in ${bgfetch_docdir}")
  endif()
  file(REMOVE "${bgfetch_docdir}/LICENSE")
  file(COPY_FILE "${CPACK_BGFETCH_DEBIAN_COPYRIGHT}" "${bgfetch_docdir}/copyright")
endif()
