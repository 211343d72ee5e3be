# The DLL as a 32-bit Windows host loads it: bgfetch.dll with the three undecorated cdecl
# exports and ordinals of bgfetch.def and nothing else, an import library bgfetch.lib, and the C
# and C++ run-times linked in, so that it imports from system DLLs only.
target_sources(bgfetch PRIVATE ${PROJECT_SOURCE_DIR}/src/bgfetch.def)
# The objects come without their usage requirements.
target_link_libraries(bgfetch PRIVATE ws2_32)
set_target_properties(bgfetch PROPERTIES
  PREFIX ""
  IMPORT_PREFIX ""
  IMPORT_SUFFIX ".lib"
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/bgfetch.def)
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
  target_compile_definitions(bgfetch_objects PRIVATE BGFETCH_NO_THREAD_CALLBACKS)
endif()
