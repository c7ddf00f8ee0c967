# Small helpers so that every library and test folder looks the same.
#
#   tl_library(name DEPS ... [EXCLUDE file.cpp]) -> static library tl_<name> from the *.cpp of the
#                                  current folder
#   tl_test(name DEPS ...)      -> gtest binary test_<name> from the *.cpp of the current folder,
#                                  registered with CTest; writes results/<name>.xml

set(TL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Clang checks the locking annotations of base/thread_annotations.hpp (GCC has no such analysis).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND TL_WARNINGS -Wthread-safety)
endif()
# Clang 16 compiles libstdc++'s std::expected but still reports an older __cpp_concepts, so the value
# libstdc++ checks for is set here (the fuzz build does the same for its targets).
if(TL_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "The ThreadSanitizer build needs clang 16 or newer (the native-tsan preset)")
  endif()
  # Every target of the build, helpers and test programs included, so no access goes unseen.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-builtin-macro-redefined -U__cpp_concepts
                      -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=thread)
endif()
option(TL_WERROR "Treat compiler warnings as errors (the fuzz preset's clang build does)" OFF)
if(TL_WERROR)
  list(APPEND TL_WARNINGS -Werror)
endif()

function(tl_flags target)
  target_compile_options(${target} PRIVATE ${TL_WARNINGS})
  if(TL_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

function(tl_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  list(APPEND srcs ${A_SOURCES})
  if(srcs)
    add_library(tl_${name} STATIC ${srcs})
    target_include_directories(tl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tl_${name} PUBLIC tl_deps ${A_DEPS})
    tl_flags(tl_${name})
  else()
    # headers only so far
    add_library(tl_${name} INTERFACE)
    target_include_directories(tl_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tl_${name} INTERFACE tl_deps ${A_DEPS})
  endif()
endfunction()

set(TL_RESULTS_DIR ${CMAKE_BINARY_DIR}/results)
file(MAKE_DIRECTORY ${TL_RESULTS_DIR})

function(tl_test name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${A_SOURCES})
  if(NOT srcs)
    return()  # a folder whose first test file is still being written
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE TL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  TL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  tl_flags(test_${name})
  set_property(GLOBAL APPEND PROPERTY TL_TEST_TARGETS test_${name})
  if(NOT WIN32)
    add_test(NAME ${name} COMMAND test_${name} --gtest_output=xml:${TL_RESULTS_DIR}/${name}.xml)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  endif()
endfunction()
