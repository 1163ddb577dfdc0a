# The runtime for programs built outside this tree (malvik-stc's generated
# applications, the simulator's): the runtime without an application as a
# static archive, a variant on the deterministic backend, and the headers
# generated code includes, staged in one directory of the build tree,
#
#   ${MALVIK_RUNTIME_SDK_DIR} = <build>/runtime-sdk
#     include/   malvik.h, malvik_version.h, malvik_sim.h and the runtime
#                headers (iec.h and what it includes, plc_vartable*.h,
#                stdlib/, platform/platform_test.h, stc's runtime/)
#     lib/       libmalvik-runtime.a, libmalvik-runtime-sim.a (not on Windows)
#     malvik-runtime.txt   the compiler and linker flags a program uses
#
# and installed with the same layout in ${MALVIK_RUNTIME_SDK_INSTALL_DIR}
# (relative to the prefix; /usr/lib/malvik/runtime-sdk in the package).
#
# A program links the whole archive into its shared library (the runtime's
# exports must all be there whatever the program calls):
#   c++ -std=c++20 -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti
#       -DMALVIK_BUILDING -I<sdk>/include -c program.cpp
#   c++ -shared -o libmalvik.so program.o
#       -Wl,--whole-archive <sdk>/lib/libmalvik-runtime.a -Wl,--no-whole-archive -pthread
# (Windows: malvik.dll, the mingw archive of a windows build, -static -lwinmm.)
include(GNUInstallDirs)
set(MALVIK_RUNTIME_SDK_DIR ${PROJECT_BINARY_DIR}/runtime-sdk)
set(MALVIK_RUNTIME_SDK_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/malvik/runtime-sdk)

function(malvik_runtime_archive target output_name)
  add_library(${target} STATIC ${ARGN})
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:malvik_core_settings>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name}
    POSITION_INDEPENDENT_CODE ON ARCHIVE_OUTPUT_DIRECTORY ${MALVIK_RUNTIME_SDK_DIR}/lib)
  add_dependencies(${target} malvik_runtime_headers)
endfunction()

# ---- Headers ----
file(GLOB MALVIK_SDK_STDLIB_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/stdlib/*.h ${PROJECT_SOURCE_DIR}/src/stdlib/*.def)
file(GLOB MALVIK_SDK_STC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/stc/runtime/*.h)
set(MALVIK_SDK_TOP_HEADERS
  ${PROJECT_SOURCE_DIR}/include/malvik.h ${PROJECT_SOURCE_DIR}/include/malvik_sim.h
  ${PROJECT_BINARY_DIR}/include/malvik_version.h
  ${PROJECT_SOURCE_DIR}/src/iec.h ${PROJECT_SOURCE_DIR}/src/bytes.h ${PROJECT_SOURCE_DIR}/src/cell_access.h
  ${PROJECT_SOURCE_DIR}/src/plc_vartable.h ${PROJECT_SOURCE_DIR}/src/plc_vartable_build.h)
set(MALVIK_SDK_PLATFORM_HEADERS ${PROJECT_SOURCE_DIR}/src/platform/platform_test.h)

set(staged "")
foreach(group TOP:. STDLIB:stdlib STC:runtime PLATFORM:platform)
  string(REPLACE ":" ";" fields ${group})
  list(GET fields 0 name)
  list(GET fields 1 subdir)
  foreach(header ${MALVIK_SDK_${name}_HEADERS})
    get_filename_component(file ${header} NAME)
    set(out ${MALVIK_RUNTIME_SDK_DIR}/include/${subdir}/${file})
    add_custom_command(OUTPUT ${out} COMMAND ${CMAKE_COMMAND} -E copy_if_different ${header} ${out}
      DEPENDS ${header} VERBATIM)
    list(APPEND staged ${out})
  endforeach()
  if(MALVIK_INSTALL AND NOT subdir STREQUAL ".")
    install(FILES ${MALVIK_SDK_${name}_HEADERS}
      DESTINATION ${MALVIK_RUNTIME_SDK_INSTALL_DIR}/include/${subdir} COMPONENT development)
  elseif(MALVIK_INSTALL)
    install(FILES ${MALVIK_SDK_${name}_HEADERS}
      DESTINATION ${MALVIK_RUNTIME_SDK_INSTALL_DIR}/include COMPONENT development)
  endif()
endforeach()
add_custom_target(malvik_runtime_headers ALL DEPENDS ${staged})

# ---- Archives ----
malvik_runtime_archive(malvik_runtime malvik-runtime ${MALVIK_RUNTIME_SOURCES} ${MALVIK_PLATFORM_SOURCE})
set(MALVIK_SDK_ARCHIVES malvik_runtime)
if(NOT WIN32)
  malvik_runtime_archive(malvik_runtime_sim malvik-runtime-sim
    ${MALVIK_RUNTIME_SOURCES} ${PROJECT_SOURCE_DIR}/src/platform/platform_test.cpp
    ${PROJECT_SOURCE_DIR}/src/sim/sim_driver.cpp)
  list(APPEND MALVIK_SDK_ARCHIVES malvik_runtime_sim)
endif()
if(MALVIK_INSTALL)
  install(TARGETS ${MALVIK_SDK_ARCHIVES}
    ARCHIVE DESTINATION ${MALVIK_RUNTIME_SDK_INSTALL_DIR}/lib COMPONENT development)
endif()

# ---- Flags ----
# One "name: value" line per setting, read by malvik-stc: what this build
# compiled the runtime with, which a program must match (the sanitizers).
if(WIN32)
  set(sdk_link "-static -lwinmm")
  set(sdk_library malvik.dll)
else()
  set(sdk_link "-pthread -Wl,--no-undefined")
  set(sdk_library libmalvik.so)
endif()
set(sdk_sanitize "")
if(MALVIK_SANITIZE STREQUAL "address")
  set(sdk_sanitize "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
elseif(MALVIK_SANITIZE STREQUAL "thread")
  set(sdk_sanitize "-fsanitize=thread -fno-omit-frame-pointer")
endif()
set(sdk_text "# Flags of a program built against this runtime (see cmake/MalvikRuntimeSdk.cmake).
version: ${PROJECT_VERSION}
target: $<IF:$<BOOL:${WIN32}>,windows,linux>
compiler: ${CMAKE_CXX_COMPILER}
cxxflags: -std=c++20 -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti -DMALVIK_BUILDING ${sdk_sanitize}
ldflags: -shared ${sdk_sanitize}
libs: ${sdk_link}
library: ${sdk_library}
runtime: lib/libmalvik-runtime.a
runtime-sim: $<IF:$<BOOL:${WIN32}>,,lib/libmalvik-runtime-sim.a>
")
file(GENERATE OUTPUT ${MALVIK_RUNTIME_SDK_DIR}/malvik-runtime.txt CONTENT "${sdk_text}")
if(MALVIK_INSTALL)
  install(FILES ${MALVIK_RUNTIME_SDK_DIR}/malvik-runtime.txt
    DESTINATION ${MALVIK_RUNTIME_SDK_INSTALL_DIR} COMPONENT development)
endif()
