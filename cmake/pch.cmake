# Precompiled headers: the standard library, nlohmann/json and (for test code) GoogleTest take
# about a third of a typical file's compile time here, so they are compiled once per build and
# every C++ target of the tree reuses that. Two headers, because GoogleTest's short macro names
# (TEST, FAIL, ...) must not reach product code: targets that link GoogleTest take the test one.
# Only with GCC: clang refuses a precompiled header built with other flags (the fuzz targets).
option(NV_PCH "Precompile the standard, JSON and GoogleTest headers (GCC)" ON)
if(NOT NV_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()

set(_nv_pch_std
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <iostream> <map>
  <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(_nv_pch_dir ${PROJECT_BINARY_DIR}/pch)
file(WRITE ${_nv_pch_dir}/empty.cpp "")

add_library(nv_pch STATIC ${_nv_pch_dir}/empty.cpp)
target_link_libraries(nv_pch PRIVATE nlohmann_json::nlohmann_json)
target_precompile_headers(nv_pch PRIVATE ${_nv_pch_std})

add_library(nv_test_pch STATIC ${_nv_pch_dir}/empty.cpp)
target_link_libraries(nv_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
target_precompile_headers(nv_test_pch PRIVATE ${_nv_pch_std} <gtest/gtest.h>)

# Every C++ library and program below DIR (and its sub-folders) reuses one of the two, except in
# base/ (its files are small and include little: loading the header cost them more than it saved)
# and desktop/ and bench/ (GTK's flags define _REENTRANT, which makes GCC refuse a header built
# without it).
function(nv_reuse_pch dir)
  if(dir MATCHES "^${PROJECT_SOURCE_DIR}/(base|desktop|bench)$")
    return()
  endif()
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR _t STREQUAL "nv_pch" OR _t STREQUAL "nv_test_pch")
      continue()
    endif()
    get_target_property(_libs ${_t} LINK_LIBRARIES)
    if("GTest::gtest" IN_LIST _libs OR "GTest::gtest_main" IN_LIST _libs)
      set_target_properties(${_t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM nv_test_pch)
    else()
      set_target_properties(${_t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM nv_pch)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d IN LISTS _subdirs)
    nv_reuse_pch(${_d})
  endforeach()
endfunction()
nv_reuse_pch(${PROJECT_SOURCE_DIR})
