# Flags every project target links through one interface target.
add_library(pelmora_build_flags INTERFACE)
if(MSVC)
  target_compile_options(pelmora_build_flags INTERFACE /W4 /utf-8 $<$<BOOL:${PELMORA_WERROR}>:/WX>)
else()
  target_compile_options(pelmora_build_flags INTERFACE -Wall -Wextra -Wpedantic
                         $<$<BOOL:${PELMORA_WERROR}>:-Werror>)
endif()

if(PELMORA_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_compile_options(pelmora_build_flags INTERFACE ${_san})
  target_link_options(pelmora_build_flags INTERFACE ${_san})
endif()

if(PELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELMORA_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  target_compile_options(pelmora_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
