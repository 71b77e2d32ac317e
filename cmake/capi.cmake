# The C interface (src/capi) is part of the library. On Windows a .def file
# exports its __stdcall functions under their undecorated names, beside the
# class; 64-bit names carry no decoration, so there the list loses its @N.
set(TOVREL_C_VERSION "${PROJECT_VERSION}")
if(NOT TOVREL_C_VERSION)
  set(TOVREL_C_VERSION 0.1.0)
endif()
target_compile_definitions(tovrel PRIVATE TOVREL_VERSION_TEXT="${TOVREL_C_VERSION}")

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
  else()
    file(READ ${TOVREL_DEF} def)
    string(REGEX REPLACE "@[0-9]+" "" def "${def}")
    file(WRITE ${CMAKE_BINARY_DIR}/tovrel64.def "${def}")
    target_sources(tovrel PRIVATE ${CMAKE_BINARY_DIR}/tovrel64.def)
  endif()
endif()
