# Third-party pieces, all from Debian packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)

add_library(tl_deps INTERFACE)
target_link_libraries(tl_deps INTERFACE Threads::Threads)
# fmt is used header-only in both builds, so the two builds format alike.
target_compile_definitions(tl_deps INTERFACE FMT_HEADER_ONLY=1)

if(WIN32)
  # The MinGW build sees only the header-only trees it needs, never all of /usr/include:
  # a folder of links to just those trees.
  set(TL_HDR ${CMAKE_BINARY_DIR}/hdr)
  file(MAKE_DIRECTORY ${TL_HDR})
  foreach(tree nlohmann fmt boost)
    if(NOT EXISTS ${TL_HDR}/${tree})
      file(CREATE_LINK /usr/include/${tree} ${TL_HDR}/${tree} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(tl_deps SYSTEM INTERFACE ${TL_HDR})
  target_compile_definitions(tl_deps INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
                                               _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # libgcrypt from libgcrypt-mingw-w64-dev, linked statically.
  add_library(tl_gcrypt INTERFACE)
  target_link_libraries(tl_gcrypt INTERFACE
    ${CMAKE_FIND_ROOT_PATH}/lib/libgcrypt.a ${CMAKE_FIND_ROOT_PATH}/lib/libgpg-error.a ws2_32)
  if(TL_TESTS)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # googletest's own CMake already defines the GTest:: aliases.
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(tl_gcrypt INTERFACE)
  target_link_libraries(tl_gcrypt INTERFACE PkgConfig::GCRYPT)
  pkg_check_modules(CURL IMPORTED_TARGET libcurl)
  if(TL_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()
