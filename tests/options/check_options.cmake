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
# Taken in by another project, AUTO builds the library alone, silently.
set(ARGS "")
configure(subproject ${CMAKE_CURRENT_LIST_DIR}/subproject 0 "library ON, host OFF, tests OFF")
