# Cross build of the Qt-free units for 64-bit Windows with the UCRT-based mingw-w64, the C
# runtime of official Qt 6.8 builds (Debian 13's g++-mingw-w64-ucrt64).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
pelmora_mingw_toolchain(x86_64-w64-mingw32ucrt "" /usr/x86_64-w64-mingw32ucrt)
