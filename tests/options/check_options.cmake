# Configures the project in scratch directories with the build options set
# in several ways and checks what configure decides and says. Driven by
# ctest with -D arguments (SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER).
file(REMOVE_RECURSE ${WORK_DIR})
set(no_deps -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)

function(configure name source expect_rc)  # then the output must match each further argument
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR}/${name} -G ${GENERATOR}
                          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DMALVIK_SOURCE_DIR=${SOURCE_DIR} ${ARGS}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  if((expect_rc EQUAL 0) AND NOT (rc EQUAL 0))
    message(FATAL_ERROR "${name}: configure failed (${rc}):\n${text}")
  elseif(NOT (expect_rc EQUAL 0) AND (rc EQUAL 0))
    message(FATAL_ERROR "${name}: configure succeeded where it must fail:\n${text}")
  endif()
  foreach(pattern ${ARGN})
    string(REGEX REPLACE "[ \n]+" " " flat "${text}")
    if(NOT flat MATCHES "${pattern}")
      message(FATAL_ERROR "${name}: no '${pattern}' in the configure output:\n${text}")
    endif()
  endforeach()
  message(STATUS "${name}: as expected")
endfunction()

# Without CLI11 and GoogleTest the defaults build the library and say
# which packages bring the rest.
set(ARGS ${no_deps})
configure(auto ${SOURCE_DIR} 0 "Not building malvik-host: CLI11 not found.*libcli11-dev"
          "Not building the tests: GoogleTest not found.*libgtest-dev" "host OFF, tests OFF")
# Asking for a part whose dependency is missing is an error naming it.
set(ARGS ${no_deps} -DMALVIK_BUILD_HOST=ON -DMALVIK_BUILD_TESTS=OFF)
configure(host-on ${SOURCE_DIR} 1 "MALVIK_BUILD_HOST=ON, but CLI11 not found.*apt-get install libcli11-dev")
set(ARGS ${no_deps} -DMALVIK_BUILD_HOST=OFF -DMALVIK_BUILD_TESTS=ON)
configure(tests-on ${SOURCE_DIR} 1 "MALVIK_BUILD_TESTS=ON, but GoogleTest not found.*apt-get install libgtest-dev")
# Taken in by another project, AUTO builds the library alone, silently. Its
# files stay below its own build directory; the parent's package and
# installation stay the parent's.
set(ARGS "")
configure(subproject ${CMAKE_CURRENT_LIST_DIR}/subproject 0 "library ON, host OFF, tests OFF")
set(parent ${WORK_DIR}/subproject)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${parent} --target malvik --parallel 4
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "subproject: building the library failed:\n${out}")
endif()
file(GLOB stray LIST_DIRECTORIES false ${parent}/*malvik*)
if(stray)
  message(FATAL_ERROR "subproject: Malvik's files in the parent's build root: ${stray}")
endif()
foreach(own libmalvik.so malvik-vars.txt)
  if(NOT EXISTS ${parent}/malvik/${own})
    message(FATAL_ERROR "subproject: no ${own} in Malvik's build directory ${parent}/malvik")
  endif()
endforeach()
file(READ ${parent}/CPackConfig.cmake cpack)
if(NOT cpack MATCHES "set\\(CPACK_PACKAGE_NAME \"malvik_user\"\\)" OR cpack MATCHES "CPACK_DEBIAN|CPACK_PACKAGE_DIRECTORY")
  message(FATAL_ERROR "subproject: the parent's CPackConfig.cmake is not the parent's own:\n${cpack}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${parent} --prefix ${WORK_DIR}/subproject-install
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB_RECURSE installed ${WORK_DIR}/subproject-install/*)
if(NOT rc EQUAL 0 OR installed)
  message(FATAL_ERROR "subproject: the parent's installation holds Malvik's files (${rc}): ${installed}\n${out}")
endif()
message(STATUS "subproject: leaves the parent's build root, package and installation alone")
