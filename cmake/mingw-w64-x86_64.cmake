# Cross-compiling the 64-bit Windows module (and the Windows test suite) with Debian's
# mingw-w64; the test programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The posix-thread variant: the test framework needs std::mutex. Run time is linked statically.
set(PB_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PB_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PB_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PB_MINGW}-windres)
set(CMAKE_DLLTOOL ${PB_MINGW}-dlltool)
set(CMAKE_OBJDUMP ${PB_MINGW}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${PB_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# ctest runs the Windows test programs through wine, in a prefix inside the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
