# Runs each test of a mutant log test program (check <n> of plc_log.cpp left
# out) in a process of its own, as ctest runs the real ones, and succeeds at
# the first test that fails; fails when every test passes. With -DALL=1 it
# runs them all and lists every test that failed.
#   cmake -DPROGRAM=<mutant> [-DALL=1] -P mutant_check.cmake
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${rc}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(caught "")
foreach(line ${lines})
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ #]+)")
    set(test "${suite}.${CMAKE_MATCH_1}")
    execute_process(COMMAND ${PROGRAM} --gtest_filter=${test} OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc
                    TIMEOUT 60)
    if(NOT rc EQUAL 0)
      list(APPEND caught "${test}")
      if(NOT ALL)
        break()
      endif()
    endif()
  endif()
endforeach()
if(caught STREQUAL "")
  message(FATAL_ERROR "no test failed: the check left out of ${PROGRAM} is not pinned")
endif()
string(REPLACE ";" " " caught "${caught}")
message(STATUS "caught by: ${caught}")
