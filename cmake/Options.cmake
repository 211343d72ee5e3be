# Warnings and sanitizers shared by every target of the project.
include(GNUInstallDirs)

function(bgfetch_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion)
  if(BGFETCH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(BGFETCH_SANITIZE)
  add_compile_options(-fsanitize=${BGFETCH_SANITIZE} -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BGFETCH_SANITIZE})
  if(BGFETCH_SANITIZE MATCHES "undefined")
    # A listener's table may be laid out by hand (a C host does so): the library calls it by
    # position, and the vptr check would take the missing type information for a fault.
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()
