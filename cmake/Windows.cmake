# The DLL as a 32-bit Windows host loads it: bgfetch.dll with the three undecorated cdecl
# exports and ordinals of bgfetch.def and nothing else, a version resource, and the C and C++
# run-times linked in, so that it imports from system DLLs only. Two import libraries: mingw's
# own, libbgfetch.dll.a, and bgfetch.lib for Microsoft's linker (below).
configure_file(${PROJECT_SOURCE_DIR}/src/bgfetch.rc.in ${PROJECT_BINARY_DIR}/bgfetch.rc @ONLY)
target_sources(bgfetch PRIVATE ${PROJECT_SOURCE_DIR}/src/bgfetch.def
  ${PROJECT_BINARY_DIR}/bgfetch.rc)
# The objects come without their usage requirements.
target_link_libraries(bgfetch PRIVATE ws2_32)
if(BGFETCH_TLS)
  target_link_libraries(bgfetch PRIVATE secur32 crypt32)
endif()
set_target_properties(bgfetch PROPERTIES
  PREFIX ""
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/bgfetch.def)

# mingw's import library holds long-format import objects without the safe exception handler
# marking, which Microsoft's linker refuses under /SAFESEH (the default of x86 projects). LLVM's
# dlltool makes short import objects from the .def file, as Microsoft's librarian does: on i386
# each name gets the C decoration (_HttpOpenHandle) and imports the undecorated export.
find_program(BGFETCH_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(BGFETCH_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/bgfetch.lib
    COMMAND ${BGFETCH_LLVM_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/src/bgfetch.def
      -l ${PROJECT_BINARY_DIR}/bgfetch.lib
    DEPENDS ${PROJECT_SOURCE_DIR}/src/bgfetch.def
    COMMENT "Import library for Microsoft's linker: bgfetch.lib")
  add_custom_target(bgfetch_msvc_import ALL DEPENDS ${PROJECT_BINARY_DIR}/bgfetch.lib)
else()
  message(STATUS "llvm-dlltool not found: no bgfetch.lib for Microsoft's linker")
endif()
if(MINGW)
  # The names in bgfetch.def are the cdecl functions' own, so no decoration has to be stripped;
  # --exclude-all-symbols keeps the linker from exporting anything the .def file does not list.
  target_link_options(bgfetch PRIVATE -static -static-libgcc -static-libstdc++
    -Wl,--exclude-all-symbols)
endif()
if(MINGW AND BGFETCH_MINGW_THREADS STREQUAL "win32")
  # The DLL as it ships: without the run-time's thread-local storage directory, so that nothing
  # runs when the host's threads start and end (src/platform/dll_win32.cpp says how). The build
  # with winpthread keeps it: winpthread's own thread callbacks need it.
  target_compile_definitions(bgfetch_platform PRIVATE BGFETCH_NO_THREAD_CALLBACKS)
endif()
