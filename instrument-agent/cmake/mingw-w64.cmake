# Cross-compiling for Windows x86_64 with mingw-w64 (posix thread model, so
# std::thread works). Programs are linked statically: they need no mingw DLL
# and run under Wine as they are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VI_MINGW_PREFIX}-windres)

# Look for libraries and headers of the target only, never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${VI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
