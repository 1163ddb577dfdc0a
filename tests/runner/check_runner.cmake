# Runs the fixture program directly, as a newcomer would, and checks what
# the test runner does. Driven by ctest with -DPROGRAM=.
function(run name expect_rc)  # then the output must match each further argument
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MALVIK_TEST_TIMEOUT=1 MALVIK_TEST_JOBS=2 ${PROGRAM} ${ARGS}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "${name}: exit code ${rc}, expected ${expect_rc}:\n${out}${err}")
  endif()
  foreach(pattern ${ARGN})
    if(NOT "${out}${err}" MATCHES "${pattern}")
      message(FATAL_ERROR "${name}: no '${pattern}' in the output:\n${out}${err}")
    endif()
  endforeach()
  message(STATUS "${name}: as expected")
endfunction()

# Each test in a fresh process: what one leaves behind never reaches the next.
set(ARGS --gtest_filter=Leak.*)
run(isolated 0 "2 tests, each in a process of its own" "\\[       OK \\] Leak.First" "\\[       OK \\] Leak.Second"
    "2 passed, 0 skipped, 0 failed, 0 timed out")
# A failing test shows its output; a test that never ends is killed at the
# timeout and named; the program exits 1.
set(ARGS --gtest_filter=Fail.*:Hang.*)
run(failures 1 "\\[  FAILED  \\] Fail.Reports" "the message of a failing test" "\\[  TIMEOUT \\] Hang.Forever"
    "timed out after 1 s" "0 passed, 0 skipped, 1 failed, 1 timed out")
# One test named runs in this process, as ctest runs it.
set(ARGS --gtest_filter=Leak.Second)
run(one 0 "1 test from 1 test suite ran")
