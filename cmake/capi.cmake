# The C interface (src/capi) is part of the library. On Windows a .def file
# exports its __stdcall functions under their undecorated names, beside the
# class; 64-bit names carry no decoration, so there the list loses its @N.
include(GNUInstallDirs)
set(TOVREL_DEF ${PROJECT_SOURCE_DIR}/src/capi/tovrel.def)
if(WIN32)
  # The linker writes the DLL's whole export list (class and C functions);
  # both import libraries are made from it, each name with the decoration its
  # callers look for, so "_tovrel_open@12" imports "tovrel_open":
  #   libtovrel.dll.a by MinGW's dlltool, in place of GNU ld's own, which
  #   would import the undecorated names under undecorated symbols;
  #   tovrel.lib by llvm-dlltool, which Visual C++'s linker and lld-link (with
  #   its default /SAFESEH) accept, and which MinGW's -static links find too.
  set(exports ${CMAKE_BINARY_DIR}/tovrel-exports.def)
  target_link_options(tovrel PRIVATE -Wl,--output-def,${exports})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_sources(tovrel PRIVATE ${TOVREL_DEF})
    target_link_options(tovrel PRIVATE -Wl,--kill-at)
    set(machine i386)
    set(shipped_def ${TOVREL_DEF})
    string(REGEX REPLACE "g\\+\\+(-posix|-win32)?$" "dlltool" dlltool "${CMAKE_CXX_COMPILER}")
  else()
    # 64-bit names carry no decoration: the list loses its @N.
    file(READ ${TOVREL_DEF} def)
    string(REGEX REPLACE "@[0-9]+" "" def "${def}")
    file(WRITE ${CMAKE_BINARY_DIR}/tovrel64.def "${def}")
    target_sources(tovrel PRIVATE ${CMAKE_BINARY_DIR}/tovrel64.def)
    set(machine i386:x86-64)
    set(shipped_def ${CMAKE_BINARY_DIR}/tovrel64.def)
  endif()
  add_custom_command(TARGET tovrel POST_BUILD
    COMMAND sed -E -e "s/ BASE=0x[0-9a-fA-F]+//" -e "s/^(\\s*)(\\S+) = \\2(@[0-9]+)/\\1\\2\\3/"
            ${exports} > ${exports}.decorated
    VERBATIM)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_custom_command(TARGET tovrel POST_BUILD
      COMMAND ${dlltool} -k -d ${exports}.decorated -D tovrel.dll -l $<TARGET_LINKER_FILE:tovrel>
      VERBATIM)
  endif()
  find_program(TOVREL_LLVM_DLLTOOL llvm-dlltool)
  if(TOVREL_LLVM_DLLTOOL)
    add_custom_command(TARGET tovrel POST_BUILD
      COMMAND ${TOVREL_LLVM_DLLTOOL} -m ${machine} -k -d ${exports}.decorated -D tovrel.dll
              -l ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/tovrel.lib
      VERBATIM)
    install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/tovrel.lib DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  else()
    message(WARNING "llvm-dlltool is missing (scripts/install-deps installs llvm): no tovrel.lib")
  endif()
  install(FILES ${shipped_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME tovrel.def COMPONENT dev)
endif()
