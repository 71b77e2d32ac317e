# The C interface (src/capi) is part of the library. On Windows a .def file
# exports its __stdcall functions under their undecorated names, beside the
# class; 64-bit names carry no decoration, so there the list loses its @N.
set(TOVREL_DEF ${PROJECT_SOURCE_DIR}/src/capi/tovrel.def)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # GNU ld's own import library would import the undecorated names under
    # undecorated symbols, which no caller of a __stdcall function looks for:
    # it is made again by dlltool from the DLL's export list, each name with
    # its decoration, so "_tovrel_open@12" imports "tovrel_open".
    set(exports ${CMAKE_BINARY_DIR}/tovrel-exports.def)
    target_sources(tovrel PRIVATE ${TOVREL_DEF})
    target_link_options(tovrel PRIVATE -Wl,--kill-at -Wl,--output-def,${exports})
    string(REGEX REPLACE "g\\+\\+(-posix|-win32)?$" "dlltool" dlltool "${CMAKE_CXX_COMPILER}")
    add_custom_command(TARGET tovrel POST_BUILD
      COMMAND sed -E "s/^(\\s*)(\\S+) = \\2(@[0-9]+)/\\1\\2\\3/" ${exports} > ${exports}.decorated
      COMMAND ${dlltool} -k -d ${exports}.decorated -D tovrel.dll -l $<TARGET_LINKER_FILE:tovrel>
      VERBATIM)
    set(machine i386)
    set(lib_def ${TOVREL_DEF})
  else()
    file(READ ${TOVREL_DEF} def)
    string(REGEX REPLACE "@[0-9]+" "" def "${def}")
    file(WRITE ${CMAKE_BINARY_DIR}/tovrel64.def "${def}")
    target_sources(tovrel PRIVATE ${CMAKE_BINARY_DIR}/tovrel64.def)
    set(machine i386:x86-64)
    set(lib_def ${CMAKE_BINARY_DIR}/tovrel64.def)
  endif()
  # The import library of the C functions for Visual C++'s linker (and
  # lld-link, whose default /SAFESEH GNU ld's import libraries fail).
  find_program(TOVREL_LLVM_DLLTOOL llvm-dlltool)
  if(TOVREL_LLVM_DLLTOOL)
    add_custom_command(TARGET tovrel POST_BUILD
      COMMAND ${TOVREL_LLVM_DLLTOOL} -m ${machine} -k -d ${lib_def} -l ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/tovrel.lib
      VERBATIM)
  else()
    message(WARNING "llvm-dlltool is missing (scripts/install-deps installs llvm): no tovrel.lib for Visual C++")
  endif()
endif()
