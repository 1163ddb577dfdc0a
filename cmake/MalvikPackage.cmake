# Release packages made by `cpack` in a build directory:
#   Linux:   malvik_<version>_<arch>.deb (cpack -G DEB), everything the
#            installation holds, below /usr, with its dependencies found by
#            dpkg-shlibdeps (Debian package dpkg-dev);
#   Windows: malvik-<version>-win64.zip (cpack -G ZIP), the same tree.
set(CPACK_PACKAGE_NAME malvik)
set(CPACK_PACKAGE_VENDOR "Malvik developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Soft-PLC runtime library with its reference host")
set(CPACK_PACKAGE_DESCRIPTION
  "Malvik is a soft-PLC runtime: one shared library holding a compiled IEC 61131-3 control application and the runtime that executes it, with the reference host program malvik-host, the public header, the variable list, a CMake package and a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The packages go to packages/ of the build directory, or where `cpack -B DIR` says.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# A source package (cpack --config CPackSourceConfig.cmake) holds the
# sources only, no build trees or repository data.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME malvik-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\.git" "/out/" "\\.swp$" "__pycache__")
# Components take part in the installation only; each package holds all.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME malvik-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  find_program(MALVIK_DPKG dpkg)
  if(MALVIK_DPKG)
    execute_process(COMMAND ${MALVIK_DPKG} --print-architecture
                    OUTPUT_VARIABLE MALVIK_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(MALVIK_DEB_ARCH amd64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MALVIK_DEB_ARCH})
  set(CPACK_DEBIAN_FILE_NAME malvik_${PROJECT_VERSION}_${MALVIK_DEB_ARCH}.deb)
  if(NOT MALVIK_DEB_MAINTAINER)
    set(MALVIK_DEB_MAINTAINER "Malvik developers <maintainers@malvik.invalid>")
  endif()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MALVIK_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # malvik-stc build runs the system's C++ compiler, against the runtime SDK
  # the package installs.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "g++")
  # The library is found by the host through a relative path, and by
  # consumers through the linker's path: it provides its own shlibs.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The service unit's maintainer scripts (daemon-reload, stop on removal,
  # restart on upgrade, purge of its state) and the ldconfig trigger of the
  # library in /usr/lib.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
      ${PROJECT_SOURCE_DIR}/packaging/deb/prerm ${PROJECT_SOURCE_DIR}/packaging/deb/postrm
      ${PROJECT_SOURCE_DIR}/packaging/deb/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)
