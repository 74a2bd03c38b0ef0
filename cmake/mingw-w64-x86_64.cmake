# Cross-builds the 64-bit Windows programs with Debian's MinGW-w64 compilers
# (the posix-thread variant, so that std::thread works). Tests run through
# Wine, CTest's emulator for the cross-built binaries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kivo_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kivo_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kivo_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${kivo_mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kivo_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KIVO_WINE NAMES wine wine64)
if(KIVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVO_WINE})
endif()
