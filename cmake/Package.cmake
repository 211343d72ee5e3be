# Binary packages of what `cmake --install` puts in place (cmake/Install.cmake), made with cpack
# in a build tree:
#   Linux:   cpack -G TGZ   bgfetch-1.0.0-Linux-x86_64.tar.gz
#            cpack -G DEB   bgfetch_1.0.0_amd64.deb (the .so with its links, the headers, the tool,
#                           the pkg-config file and the CMake package, under /usr, and the licence
#                           as /usr/share/doc/bgfetch/copyright)
#   Windows: cpack -G ZIP   bgfetch-1.0.0-win32.zip, from the windows-dll tree (the DLL as it
#                           ships; its tree builds no tool): bin/bgfetch.dll, include/, in lib/
#                           bgfetch.lib (Microsoft's linker), libbgfetch.dll.a (mingw), bgfetch.def,
#                           and LICENSE
# The names and versions come from project().
set(CPACK_PACKAGE_NAME bgfetch)
set(CPACK_PACKAGE_VENDOR "the bgfetch authors")
set(CPACK_PACKAGE_CONTACT "the bgfetch authors <bgfetch@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Background HTTP/1.1 downloads: a handle, a URL and a listener")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_STRIP_FILES ON)

# Debian: the package's own file name and its dependencies from what the binaries link
# (dpkg-shlibdeps).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

# Debian keeps a package's licence in /usr/share/doc/PACKAGE/copyright, in its machine-readable
# format (https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/): made here from
# LICENSE, and put in place of the installed LICENSE by a script that cpack runs on the staged
# files of each package before packing them (cmake/PackageLicence.cmake).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE bgfetch_licence_lines)
list(POP_FRONT bgfetch_licence_lines bgfetch_licence_title)  # "MIT License": the header names it
set(bgfetch_copyright_holder "")
set(bgfetch_licence_text "")
foreach(line IN LISTS bgfetch_licence_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$" AND bgfetch_copyright_holder STREQUAL "")
    set(bgfetch_copyright_holder "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    string(APPEND bgfetch_licence_text " .\n")  # a blank line, as the format writes it
  else()
    string(APPEND bgfetch_licence_text " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" bgfetch_licence_text "${bgfetch_licence_text}")
file(WRITE ${PROJECT_BINARY_DIR}/debian-copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: bgfetch\n"
  "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${bgfetch_copyright_holder}\n"
  "License: Expat\n"
  "${bgfetch_licence_text}")
set(CPACK_BGFETCH_DEBIAN_COPYRIGHT ${PROJECT_BINARY_DIR}/debian-copyright)
set(CPACK_BGFETCH_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageLicence.cmake)

# A source package of the checked-in files only.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")

include(CPack)
