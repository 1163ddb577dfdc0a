# Runs a scenario that must fail: malvik-sim must exit with 1 and print
# exactly the report in EXPECTED.
#
#   cmake -DSIM=malvik-sim -DLIBRARY=libmalvik-sim.so -DSCENARIO=s.scenario
#         -DEXPECTED=s.expected -P expect_failure.cmake
execute_process(COMMAND ${SIM} ${LIBRARY} --scenario ${SCENARIO}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "malvik-sim exited with ${rc}, not 1:\n${out}${err}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "malvik-sim reported:\n${out}\ninstead of:\n${expected}")
endif()
message(STATUS "failed as expected:\n${out}")
