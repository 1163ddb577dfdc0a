# The warnings of everything this project compiles itself. They are errors
# only with MALVIK_WERROR (on in the presets and the test command), so a
# user's compiler with other warnings still builds the project.
set(MALVIK_WARNING_FLAGS -Wall -Wextra -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# GCC 12 and 13 at -O3 report -Wrestrict inside the standard library's
# string concatenation and -Wfree-nonheap-object inside std::vector, where
# neither an overlap nor such a delete can happen: known false positives of
# those versions, not of this code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  list(APPEND MALVIK_WARNING_FLAGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict -Wno-free-nonheap-object>)
endif()
if(MALVIK_WERROR)
  list(APPEND MALVIK_WARNING_FLAGS -Werror)
endif()

function(malvik_warnings target)
  target_compile_options(${target} PRIVATE ${MALVIK_WARNING_FLAGS})
endfunction()
