# Helpers every area uses, so each CMakeLists.txt is a few lines.

# Warnings stop the build only where asked (scripts/test does): another compiler or another set of
# flags must never keep a user from building.
option(VELMORA_WERROR "Treat compiler warnings as errors" OFF)
set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()
list(APPEND VELMORA_WARNINGS -Wno-missing-field-initializers)
if(VELMORA_SANITIZE OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # GCC 12's optimiser reports false positives inside libstdc++ (std::regex, std::function,
  # std::string copies) once code is inlined or instrumented; they are not faults of ours.
  list(APPEND VELMORA_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

# One precompiled header shared by every target: the heavy standard and library headers.
add_library(velmora_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
target_compile_options(velmora_pch PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
# Named through the include path, so the generated wrapper holds no absolute path and another clone
# of the tree compiles the same header text (and hits the same cache entries).
target_include_directories(velmora_pch PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_precompile_headers(velmora_pch PUBLIC "<../cmake/pch.h>")

# velmora_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
# Target name is velmora_<NAME>; includes are written from src/.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(VELMORA_SHARED_LIBS)
    add_library(velmora_${name} SHARED ${ARG_SOURCES})
  else()
    add_library(velmora_${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(velmora_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(velmora_${name} REUSE_FROM velmora_pch)
endfunction()

# The test data folder's absolute path lives in a header only the tests that read files include:
# as a compile definition it would differ between clones and keep every test object out of the cache.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/testing/testdata.h"
     CONTENT "#pragma once\n#define VELMORA_TESTDATA \"${CMAKE_SOURCE_DIR}/testdata\"\n")

# velmora_test(NAME SOURCES a_test.cpp ... DEPS velmora_x ...)
# One GoogleTest binary per area, registered with CTest.
function(velmora_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/generated")
  target_compile_options(${name}_test PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_precompile_headers(${name}_test REUSE_FROM velmora_pch)
  set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_TARGETS ${name}_test)
  # Discovered when ctest runs, so suites that add cases per test database see its environment.
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${name})
endfunction()

# Once every target exists: each test program that links the HTTP server (directly or through
# another library) records its answers and fails when one is not declared by the API description.
function(velmora_hold_answers)
  get_property(tests GLOBAL PROPERTY VELMORA_TEST_TARGETS)
  foreach(test IN LISTS tests)
    set(pending ${test})
    set(visited "")
    set(serves FALSE)
    while(pending AND NOT serves)
      list(POP_FRONT pending t)
      if(t IN_LIST visited OR NOT TARGET ${t})
        continue()
      endif()
      list(APPEND visited ${t})
      if(t STREQUAL "velmora_httpserver")
        set(serves TRUE)
        break()
      endif()
      get_target_property(type ${t} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${t} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND links ${iface})
      endif()
      foreach(l IN LISTS links)
        if(l MATCHES "^velmora_")
          list(APPEND pending ${l})
        endif()
      endforeach()
    endwhile()
    if(serves)
      target_sources(${test} PRIVATE $<TARGET_OBJECTS:velmora_answers_testing>)
    endif()
  endforeach()
endfunction()
