# Applies the sanitizer chosen by MALVIK_SANITIZE to every target.
if(MALVIK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(MALVIK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(MALVIK_SANITIZE STREQUAL "undefined")
  # Clang's UBSan for the host only (host/CMakeLists.txt applies it): its
  # checks include float-cast-overflow, a double out of an integer's range,
  # which GCC's -fsanitize=undefined leaves out. The library stays plain, as
  # Clang links the sanitizer's runtime into programs, not shared libraries.
  set(MALVIK_HOST_SANITIZE_OPTIONS -fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(NOT MALVIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MALVIK_SANITIZE must be '', 'address', 'undefined' or 'thread'")
endif()
