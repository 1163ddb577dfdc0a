# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread works); test programs run under Wine through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MALVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MALVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MALVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MALVIK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MALVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable and the DLL link the GCC, C++ and winpthread runtimes
# statically, so they run under Wine without any extra DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Debian's wine64 package installs the 64-bit loader here; the wine package
# adds the /usr/bin/wine wrapper.
find_program(MALVIK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT MALVIK_WINE)
  find_program(MALVIK_WINE NAMES wine64 wine)
endif()
if(MALVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MALVIK_WINE})
endif()
