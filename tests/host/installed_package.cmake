# Installs the build into a scratch prefix, runs the installed malvik-host
# and builds the tiny host in consumer/ against the installation twice:
# with find_package(malvik) and with pkg-config. All must build and run.
# Driven by ctest with -D arguments; with -DPREFIX=<dir> (the installed
# Debian package: /usr) it uses that installation instead of making one.
file(REMOVE_RECURSE ${WORK_DIR})
if(DEFINED PREFIX)
  set(prefix ${PREFIX})
else()
  set(prefix ${WORK_DIR}/prefix)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK_DIR})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${WORK_DIR})
if(NOT DEFINED PREFIX)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()
foreach(f include/malvik.h include/malvik_version.h bin/malvik-host)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} was not installed")
  endif()
endforeach()

# The installed host finds the installed library and variable list itself.
file(MAKE_DIRECTORY ${WORK_DIR}/host-state)
execute_process(COMMAND ${prefix}/bin/malvik-host --duration 2 --trace OUT_1 --state-dir ${WORK_DIR}/host-state
                WORKING_DIRECTORY ${WORK_DIR}/host-state RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed malvik-host failed (${rc}):\n${out}\n${err}")
endif()
message(STATUS "installed malvik-host ran for 2 s")

# The installed malvik-stc builds a program with the installed runtime SDK
# alone, and the installed host runs it.
if(EXISTS ${prefix}/bin/malvik-stc)
  file(WRITE ${WORK_DIR}/stc/blink.st "PROGRAM BLINK\n  VAR_OUTPUT\n    LAMP : BOOL;\n  END_VAR\n  LAMP := NOT LAMP;\nEND_PROGRAM\n")
  run(${prefix}/bin/malvik-stc build ${WORK_DIR}/stc/blink.st -o ${WORK_DIR}/stc/out)
  execute_process(COMMAND ${prefix}/bin/malvik-host --lib ${WORK_DIR}/stc/out/libmalvik.so --duration 1 --trace LAMP
                    --state-dir ${WORK_DIR}/stc/state --view json --no-python
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\"RES0.INSTANCE0.LAMP\":true")
    message(FATAL_ERROR "the program built by the installed malvik-stc failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "installed malvik-stc built a program the installed host ran")
endif()

set(san_flags "")
if(SANITIZE STREQUAL "address")
  set(san_flags "-fsanitize=address,undefined")
elseif(SANITIZE STREQUAL "thread")
  set(san_flags "-fsanitize=thread")
endif()

# 1. find_package(malvik <major.minor>), the installed header's version
file(STRINGS ${prefix}/include/malvik_version.h version_line REGEX "define MALVIK_VERSION_STRING")
if(NOT version_line MATCHES "\"(([0-9]+)\\.([0-9]+))\\.[0-9]+\"")
  message(FATAL_ERROR "no MALVIK_VERSION_STRING in the installed malvik_version.h")
endif()
set(request ${CMAKE_MATCH_1})
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${san_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}" -DMALVIK_REQUEST=${request})
# While the major version is 0 an earlier minor version is no match.
if(CMAKE_MATCH_2 EQUAL 0 AND CMAKE_MATCH_3 GREATER 0)
  math(EXPR earlier "${CMAKE_MATCH_3} - 1")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-earlier -G ${GENERATOR}
                    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DMALVIK_REQUEST=0.${earlier}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "find_package(malvik 0.${earlier}) accepted version ${request}")
  endif()
  message(STATUS "find_package(malvik 0.${earlier}) rejects ${request}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(MAKE_DIRECTORY ${WORK_DIR}/run-cmake)
execute_process(COMMAND ${WORK_DIR}/cmake-build/tiny_host WORKING_DIRECTORY ${WORK_DIR}/run-cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "tiny host ok")
  message(FATAL_ERROR "tiny host built with find_package failed (${rc}):\n${out}\n${err}")
endif()
message(STATUS "find_package: ${out}")

# 2. pkg-config
find_program(PKG_CONFIG NAMES pkgconf pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed")
endif()
file(GLOB pc_files ${prefix}/lib/pkgconfig/malvik.pc ${prefix}/lib/*/pkgconfig/malvik.pc)
if(NOT pc_files)
  message(FATAL_ERROR "malvik.pc was not installed below ${prefix}/lib")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --cflags malvik)
string(STRIP "${run_output}" cflags)
run(${PKG_CONFIG} --libs malvik)
string(STRIP "${run_output}" libs)
run(${PKG_CONFIG} --variable=libdir malvik)
string(STRIP "${run_output}" libdir)
run(${PKG_CONFIG} --variable=varlist malvik)
string(STRIP "${run_output}" varlist)
separate_arguments(cflags_list UNIX_COMMAND "${cflags}")
separate_arguments(libs_list UNIX_COMMAND "${libs}")
separate_arguments(san_list UNIX_COMMAND "${san_flags}")
run(${C_COMPILER} ${san_list} ${cflags_list} "-DMALVIK_VARLIST=\"${varlist}\"" ${CONSUMER_DIR}/tiny_host.c
    -o ${WORK_DIR}/tiny_host_pc ${libs_list} -Wl,-rpath,${libdir})
file(MAKE_DIRECTORY ${WORK_DIR}/run-pc)
execute_process(COMMAND ${WORK_DIR}/tiny_host_pc WORKING_DIRECTORY ${WORK_DIR}/run-pc
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "tiny host ok")
  message(FATAL_ERROR "tiny host built with pkg-config failed (${rc}):\n${out}\n${err}")
endif()
message(STATUS "pkg-config: ${out}")
