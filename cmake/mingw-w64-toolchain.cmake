# Cross build for 64-bit Windows with Debian's MinGW-w64 GCC.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-toolchain.cmake -DLUMIVANE_WINDOWS_DEPS=<prefix> ...
# LUMIVANE_WINDOWS_DEPS is the prefix scripts/windows/build-deps.sh prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread flavour: the win32 one has no std::thread, mutex, condition_variable or latch.
set(LUMIVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMIVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMIVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMIVANE_MINGW_TRIPLE}-windres)

# try_compile projects read this file again and need the prefix too.
set(LUMIVANE_WINDOWS_DEPS "" CACHE PATH "Prefix holding the cross-built dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMIVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${LUMIVANE_MINGW_TRIPLE} ${LUMIVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their C++ runtime and winpthreads, so they need no DLL beyond Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest runs the test programs under Wine (Debian keeps wine64 out of PATH).
find_program(LUMIVANE_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(LUMIVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMIVANE_WINE64})
endif()
