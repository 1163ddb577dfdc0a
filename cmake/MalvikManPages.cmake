# A manual page for each installed program (packaging/man) and the Debian
# changelog, compressed as Debian wants them (gzip -9n: no name, no time
# stamp).
set(MALVIK_DEB_MAINTAINER "Malvik developers <maintainers@malvik.invalid>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
if(WIN32)
  return()
endif()
find_program(MALVIK_GZIP gzip)
if(NOT MALVIK_GZIP)
  message(STATUS "gzip not found: no manual pages installed")
  return()
endif()
set(MALVIK_MAN_PAGES "")
foreach(program malvik-host malvik-sim malvik-stc)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/man/${program}.1 ${CMAKE_BINARY_DIR}/man/
    COMMAND ${MALVIK_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${program}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${program}.1 VERBATIM)
  list(APPEND MALVIK_MAN_PAGES ${page})
endforeach()
# The package's own changelog, in Debian's form, beside CHANGELOG.md.
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/man/changelog @ONLY)
set(changelog ${CMAKE_BINARY_DIR}/man/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${MALVIK_GZIP} -9nkf ${CMAKE_BINARY_DIR}/man/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/man/changelog VERBATIM)
add_custom_target(malvik_man_pages ALL DEPENDS ${MALVIK_MAN_PAGES} ${changelog})
install(FILES ${MALVIK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
