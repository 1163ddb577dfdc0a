# The installed runtime SDK: the built-in application's sources build against
# it alone into a library with libmalvik.so's exports, and when malvik-stc is
# installed beside it, it builds EXAMPLE (copied away from the source tree)
# into a library that the installed malvik-host runs.
# Driven with -D arguments: WORK_DIR, NM, CXX, APP_DIR, REFERENCE, EXAMPLE,
# and PREFIX (an installation, /usr for the package) or BUILD_DIR (installed
# into WORK_DIR/prefix first).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(NOT DEFINED PREFIX)
  set(PREFIX ${WORK_DIR}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing ${BUILD_DIR} failed:\n${err}")
  endif()
endif()
file(GLOB SDK LIST_DIRECTORIES true ${PREFIX}/lib/malvik/runtime-sdk ${PREFIX}/lib/*/malvik/runtime-sdk)
if(NOT SDK)
  message(FATAL_ERROR "no runtime SDK installed below ${PREFIX}/lib")
endif()
list(GET SDK 0 SDK)

set(WORK_DIR ${WORK_DIR}/app)
include(${CMAKE_CURRENT_LIST_DIR}/check_sdk_build.cmake)
get_filename_component(WORK_DIR ${WORK_DIR} DIRECTORY)

if(NOT EXISTS ${PREFIX}/bin/malvik-stc)
  message(STATUS "no malvik-stc installed: the Structured Text build is not checked")
  return()
endif()
if(NOT EXISTS ${EXAMPLE})
  message(FATAL_ERROR "no example ${EXAMPLE}")
endif()
get_filename_component(example_name ${EXAMPLE} NAME)
file(MAKE_DIRECTORY ${WORK_DIR}/stc/state)
file(COPY ${EXAMPLE} DESTINATION ${WORK_DIR}/stc)
execute_process(COMMAND ${PREFIX}/bin/malvik-stc build ${example_name} -o out
  WORKING_DIRECTORY ${WORK_DIR}/stc RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed malvik-stc build ${example_name} failed (${rc}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${PREFIX}/bin/malvik-host --lib out/libmalvik.so --duration 2 --state-dir ${WORK_DIR}/stc/state
  WORKING_DIRECTORY ${WORK_DIR}/stc RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed malvik-host did not run the program of ${example_name} (${rc}):\n${out}\n${err}")
endif()
message(STATUS "installed malvik-stc built ${example_name}; the installed malvik-host ran it for 2 s")
