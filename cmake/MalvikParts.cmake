# Decides which parts beyond the library this build makes. The library
# needs nothing but a C++20 compiler; the host needs CLI11, the tests
# GoogleTest (and the host's parts that they test), the benchmarks Google
# Benchmark. A missing dependency names the Debian package that brings it:
# as a note when the part was left to AUTO, as an error when it was asked
# for with ON.

# malvik_decide_part(<option> <part> <dependency> <found> <package> <result variable>)
function(malvik_decide_part option what dependency found package result)
  set(value ${${option}})
  if(value STREQUAL "AUTO")
    if(NOT PROJECT_IS_TOP_LEVEL)
      set(enabled OFF)
    elseif(found)
      set(enabled ON)
    else()
      message(NOTICE "Not building ${what}: ${dependency} not found. Install the Debian package ${package} "
                     "to build it (or configure with -D${option}=OFF to silence this note).")
      set(enabled OFF)
    endif()
  elseif(value)
    if(NOT found)
      message(FATAL_ERROR "${option}=${value}, but ${dependency} was not found: install the Debian package ${package}")
    endif()
    set(enabled ON)
  else()
    set(enabled OFF)
  endif()
  set(${result} ${enabled} PARENT_SCOPE)
endfunction()

# ---- CLI11, for the host ------------------------------------------------
# Header-only (Debian's libcli11-dev). A cross build cannot search the build
# machine's /usr/include, so it gets a copy of just those headers.
if(NOT MALVIK_BUILD_HOST STREQUAL "OFF" AND NOT TARGET malvik_cli11)
  set(malvik_cli11_found FALSE)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(CLI11 CONFIG QUIET)
    if(TARGET CLI11::CLI11)
      add_library(malvik_cli11 INTERFACE)
      target_link_libraries(malvik_cli11 INTERFACE CLI11::CLI11)
      set(malvik_cli11_found TRUE)
    endif()
  elseif(NOT CMAKE_DISABLE_FIND_PACKAGE_CLI11)
    find_path(MALVIK_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
    if(MALVIK_CLI11_INCLUDE)
      file(COPY ${MALVIK_CLI11_INCLUDE}/CLI DESTINATION ${PROJECT_BINARY_DIR}/cli11)
      add_library(malvik_cli11 INTERFACE)
      target_include_directories(malvik_cli11 SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/cli11)
      set(malvik_cli11_found TRUE)
    endif()
  endif()
endif()
malvik_decide_part(MALVIK_BUILD_HOST malvik-host CLI11 "${malvik_cli11_found}" libcli11-dev MALVIK_HOST_ENABLED)

# ---- GoogleTest, for the tests ------------------------------------------
set(malvik_gtest_found FALSE)
if(NOT MALVIK_BUILD_TESTS STREQUAL "OFF")
  if(MALVIK_GTEST_FROM_SOURCE)
    if(EXISTS /usr/src/googletest/CMakeLists.txt AND NOT CMAKE_DISABLE_FIND_PACKAGE_GTest)
      set(malvik_gtest_found TRUE)
    endif()
    set(malvik_gtest_package googletest)
  else()
    find_package(GTest QUIET)
    if(TARGET GTest::gtest_main)
      set(malvik_gtest_found TRUE)
    endif()
    set(malvik_gtest_package libgtest-dev)
  endif()
endif()
malvik_decide_part(MALVIK_BUILD_TESTS "the tests" GoogleTest "${malvik_gtest_found}" "${malvik_gtest_package}"
                   MALVIK_TESTS_ENABLED)

# ---- Google Benchmark, for the benchmarks ----------------------------------
if(MALVIK_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "MALVIK_BUILD_BENCHMARKS=ON needs Google Benchmark: install the Debian package libbenchmark-dev")
  endif()
endif()

message(STATUS "Malvik ${PROJECT_VERSION}: library ON, host ${MALVIK_HOST_ENABLED}, tests ${MALVIK_TESTS_ENABLED}, "
               "benchmarks ${MALVIK_BUILD_BENCHMARKS}, warnings as errors ${MALVIK_WERROR}")
