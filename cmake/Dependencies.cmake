# nlohmann/json and GoogleTest, natively from Debian's packages; for a mingw-w64 cross build
# GoogleTest is compiled from /usr/src/googletest and nlohmann/json is reached through an
# include folder holding only a link to it (never -I/usr/include, which would mix glibc's
# headers in).
if(CMAKE_CROSSCOMPILING)
  set(_nl ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${_nl})
  if(NOT EXISTS ${_nl}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_nl}/nlohmann SYMBOLIC)
  endif()
  add_library(pelmora_json INTERFACE)
  target_include_directories(pelmora_json SYSTEM INTERFACE ${_nl})
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  add_library(pelmora_json INTERFACE)
  target_link_libraries(pelmora_json INTERFACE nlohmann_json::nlohmann_json)
endif()

if(PELMORA_TESTS)
  if(CMAKE_CROSSCOMPILING)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(_lib gtest gtest_main gmock)
      if(NOT TARGET GTest::${_lib})
        add_library(GTest::${_lib} ALIAS ${_lib})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

if(PELMORA_WITH_QT)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Widgets WebEngineCore WebEngineWidgets)
  # moc runs only for the targets that declare Q_OBJECT classes (set_target_properties AUTOMOC).
endif()

# A Linux program speaks X11 itself (xcb), as Qt's own X11 plug-in does; the X11 room, which
# needs no Qt, with the helpers for EWMH, key symbols, X-Resource and SHAPE.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PELMORA_XCB REQUIRED IMPORTED_TARGET xcb)
  pkg_check_modules(PELMORA_X11_ROOM REQUIRED IMPORTED_TARGET xcb xcb-ewmh xcb-keysyms xcb-res xcb-shape)
endif()

# On Linux the settings' key lives in the desktop's secret store (libsecret) and seals them with
# libsodium's cipher.
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PELMORA_KEYRING REQUIRED IMPORTED_TARGET libsecret-1 libsodium)
endif()
