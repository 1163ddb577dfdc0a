# Compiles and links header_check.c in one dialect, then runs it (unless
# cross-compiling). Driven by ctest with -D arguments.
set(include_flags "")
foreach(dir ${INCLUDES})
  list(APPEND include_flags -I${dir})
endforeach()
set(language_flags "")
if(LANGUAGE STREQUAL "c++")
  set(language_flags -x c++)
endif()
execute_process(
  COMMAND ${COMPILER} ${language_flags} -std=${STANDARD} -pedantic -Wall -Wextra -Werror ${include_flags}
          ${SOURCE} -o ${OUTPUT}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "malvik.h does not compile as ${STANDARD} -pedantic:\n${out}${err}")
endif()
if(RUN)
  execute_process(COMMAND ${OUTPUT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the header's type-code helpers give wrong sizes (${STANDARD})")
  endif()
endif()
