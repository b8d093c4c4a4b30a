# Cross build of the Qt-free units for 64-bit Windows with Debian's mingw-w64 (msvcrt, posix
# threads).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
pelmora_mingw_toolchain(x86_64-w64-mingw32 -posix /usr/x86_64-w64-mingw32)
