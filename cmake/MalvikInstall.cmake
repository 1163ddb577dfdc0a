# Installation for host developers: the library, the public header, the
# variable list next to the library, malvik-host, a CMake package
# (find_package(malvik) gives malvik::malvik) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The variable list sits next to the library: the DLL lives in bin.
if(WIN32)
  set(MALVIK_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  set(MALVIK_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
set(MALVIK_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/malvik)

target_include_directories(malvik INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS malvik EXPORT malvikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/malvik.h ${PROJECT_BINARY_DIR}/include/malvik_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${MALVIK_VARLIST_FILE} DESTINATION ${MALVIK_LIBRARY_DESTINATION} COMPONENT runtime)
if(TARGET malvik-host)
  install(TARGETS malvik-host EXPORT malvikTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
# The licence under the name a Debian package gives it, and the changes.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
else()
  # Debian's machine-readable form, naming the licence Debian ships in
  # /usr/share/common-licenses.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

install(EXPORT malvikTargets NAMESPACE malvik:: DESTINATION ${MALVIK_CMAKE_DESTINATION} COMPONENT development)
set(MALVIK_VARLIST_INSTALL ${MALVIK_LIBRARY_DESTINATION}/malvik-vars.txt)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/malvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/malvikConfig.cmake
  INSTALL_DESTINATION ${MALVIK_CMAKE_DESTINATION}
  PATH_VARS MALVIK_VARLIST_INSTALL)
# While the major version is 0 every minor release may break: a request for
# 0.1 accepts 0.1.x only. From 1.0 on the same major version suffices.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(MALVIK_COMPATIBILITY SameMinorVersion)
else()
  set(MALVIK_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/malvikConfigVersion.cmake COMPATIBILITY ${MALVIK_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/malvikConfig.cmake ${PROJECT_BINARY_DIR}/malvikConfigVersion.cmake
  DESTINATION ${MALVIK_CMAKE_DESTINATION} COMPONENT development)

# pkg-config: paths relative to the .pc file, so the tree can be moved and
# installed with any --prefix.
file(RELATIVE_PATH MALVIK_PC_TO_PREFIX /_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_prefix)
string(REGEX REPLACE "/$" "" MALVIK_PC_TO_PREFIX "${MALVIK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/malvik.pc.in ${PROJECT_BINARY_DIR}/malvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/malvik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
