# cmake --install: the public headers, the library, the tools, a CMake package
# (find_package(tovrel) gives tovrel::tovrel) and tovrel.pc, all relocatable so
# that an unpacked archive works wherever it lands.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TOVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tovrel)
# Our Win32 subset goes in a folder of its own: a <windows.h> at the top of the
# prefix's include directory would be found by every program built there.
set(TOVREL_WIN32_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tovrel/win32)

target_include_directories(tovrel INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
file(GLOB TOVREL_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/include/*.hpp)
install(FILES ${TOVREL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(NOT WIN32)
  target_include_directories(tovrel INTERFACE $<INSTALL_INTERFACE:${TOVREL_WIN32_INCLUDEDIR}>)
  install(FILES src/platform/linux/windows.h src/platform/linux/mmsystem.h
          DESTINATION ${TOVREL_WIN32_INCLUDEDIR} COMPONENT dev)
endif()

install(TARGETS tovrel EXPORT tovrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT tovrelTargets NAMESPACE tovrel:: DESTINATION ${TOVREL_CMAKE_DIR} COMPONENT dev)
# tovrel_LIBRARY_DIR: the run path that an installed host outside the system's folders needs.
set(TOVREL_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR})
configure_package_config_file(cmake/tovrelConfig.cmake.in ${PROJECT_BINARY_DIR}/tovrelConfig.cmake
  INSTALL_DESTINATION ${TOVREL_CMAKE_DIR} PATH_VARS TOVREL_LIBRARY_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tovrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tovrelConfig.cmake ${PROJECT_BINARY_DIR}/tovrelConfigVersion.cmake
  DESTINATION ${TOVREL_CMAKE_DIR} COMPONENT dev)

# tovrel.pc finds its prefix from where it lies, as the CMake package does.
set(TOVREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TOVREL_PC_TO_PREFIX /${TOVREL_PC_DIR} /)
string(REGEX REPLACE "/$" "" TOVREL_PC_TO_PREFIX "${TOVREL_PC_TO_PREFIX}")
if(WIN32)
  set(TOVREL_PC_CFLAGS "")
else()
  set(TOVREL_PC_CFLAGS " -I\${prefix}/${TOVREL_WIN32_INCLUDEDIR}")
endif()
configure_file(cmake/tovrel.pc.in ${PROJECT_BINARY_DIR}/tovrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tovrel.pc DESTINATION ${TOVREL_PC_DIR} COMPONENT dev)

if(TOVREL_TOOLS)
  install(TARGETS tovrel-cli tovrel-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(NOT WIN32)
    file(RELATIVE_PATH TOVREL_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(tovrel-cli tovrel-sim PROPERTIES INSTALL_RPATH "$ORIGIN/${TOVREL_BIN_TO_LIB}")
  endif()
endif()
