# Decides which components beyond the library this build makes. The library
# needs nothing but a C++20 compiler; the host needs CLI11 and
# nlohmann-json, the tests GoogleTest (and the host sources that they
# test), the benchmarks Google Benchmark. A missing dependency names the Debian package that brings it:
# as a note when the component was left to AUTO, as an error when it was asked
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
      message(NOTICE "Not building ${what}: ${dependency} not found. To build it: apt-get install ${package} "
                     "(Debian). -D${option}=OFF silences this note.")
      set(enabled OFF)
    endif()
  elseif(value)
    if(NOT found)
      message(FATAL_ERROR "${option}=${value}, but ${dependency} not found. To build it: apt-get install ${package} (Debian)")
    endif()
    set(enabled ON)
  else()
    set(enabled OFF)
  endif()
  set(${result} ${enabled} PARENT_SCOPE)
endfunction()

# ---- CLI11 and nlohmann-json, for the host ---------------------------------
# Header-only (Debian's libcli11-dev and nlohmann-json3-dev). A cross build
# cannot search the build machine's /usr/include, so it gets a copy of just
# those headers. Defines the interface target <target> when found.
function(malvik_header_library target config_package imported header_dir probe found_var)
  set(found FALSE)
  if(TARGET ${target})
    set(found TRUE)
  elseif(NOT CMAKE_CROSSCOMPILING)
    find_package(${config_package} CONFIG QUIET)
    if(TARGET ${imported})
      add_library(${target} INTERFACE)
      target_link_libraries(${target} INTERFACE ${imported})
      set(found TRUE)
    endif()
  elseif(NOT CMAKE_DISABLE_FIND_PACKAGE_${config_package})
    find_path(MALVIK_${config_package}_INCLUDE ${header_dir}/${probe} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
    if(MALVIK_${config_package}_INCLUDE)
      file(COPY ${MALVIK_${config_package}_INCLUDE}/${header_dir} DESTINATION ${PROJECT_BINARY_DIR}/${target})
      add_library(${target} INTERFACE)
      target_include_directories(${target} SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/${target})
      set(found TRUE)
    endif()
  endif()
  set(${found_var} ${found} PARENT_SCOPE)
endfunction()

set(malvik_host_deps_found FALSE)
set(malvik_host_missing CLI11 nlohmann-json)
set(malvik_host_packages libcli11-dev nlohmann-json3-dev)
if(NOT MALVIK_BUILD_HOST STREQUAL "OFF")
  malvik_header_library(malvik_cli11 CLI11 CLI11::CLI11 CLI CLI.hpp malvik_cli11_found)
  malvik_header_library(malvik_nlohmann_json nlohmann_json nlohmann_json::nlohmann_json nlohmann json.hpp
                        malvik_json_found)
  set(malvik_host_missing "")
  set(malvik_host_packages "")
  if(NOT malvik_cli11_found)
    list(APPEND malvik_host_missing CLI11)
    list(APPEND malvik_host_packages libcli11-dev)
  endif()
  if(NOT malvik_json_found)
    list(APPEND malvik_host_missing nlohmann-json)
    list(APPEND malvik_host_packages nlohmann-json3-dev)
  endif()
  if(NOT malvik_host_missing)
    set(malvik_host_deps_found TRUE)
  endif()
endif()
list(JOIN malvik_host_missing " and " malvik_host_missing)
list(JOIN malvik_host_packages " " malvik_host_packages)
malvik_decide_part(MALVIK_BUILD_HOST malvik-host "${malvik_host_missing}" "${malvik_host_deps_found}"
                   "${malvik_host_packages}" MALVIK_HOST_ENABLED)

# ---- GoogleTest, for the tests ------------------------------------------
set(malvik_gtest_found FALSE)
if(NOT MALVIK_BUILD_TESTS STREQUAL "OFF")
  if(MALVIK_GTEST_FROM_SOURCE)
    # A cross build cannot link the build machine's GoogleTest: it builds
    # GoogleTest's sources, where Debian's googletest package or a source
    # install puts them, or from -DMALVIK_GTEST_SOURCE_DIR=DIR.
    if(NOT CMAKE_DISABLE_FIND_PACKAGE_GTest)
      find_path(MALVIK_GTEST_SOURCE_DIR NAMES googletest/include/gtest/gtest.h PATH_SUFFIXES googletest
                PATHS /usr/src /usr/local/src NO_CMAKE_FIND_ROOT_PATH
                DOC "GoogleTest's source tree, for MALVIK_GTEST_FROM_SOURCE")
      if(MALVIK_GTEST_SOURCE_DIR)
        set(malvik_gtest_found TRUE)
      endif()
    endif()
    set(malvik_gtest_package googletest)
  else()
    find_package(GTest QUIET)
    if(TARGET GTest::gtest)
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
