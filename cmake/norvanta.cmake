# nv_test(NAME name SOURCES ... LIBS ... LABELS ...)
# One GoogleTest executable whose cases are registered with CTest one by one.
function(nv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Registered from the sources at configure time so that list-valued properties (several labels,
  # several variables) reach every case intact.
  gtest_add_tests(TARGET ${T_NAME} SOURCES ${T_SOURCES} TEST_LIST _nv_cases)
  if(_nv_cases)
    set_tests_properties(${_nv_cases} PROPERTIES
      LABELS "${T_LABELS}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "NV_SOURCE_DIR=${PROJECT_SOURCE_DIR};NV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# Every *.cmake fragment in DIR is included in name order: each area of a folder owns one
# fragment listing its sources and tests.
macro(nv_include_fragments dir)
  file(GLOB _nv_frags CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _nv_frags)
  foreach(_f IN LISTS _nv_frags)
    include(${_f})
  endforeach()
endmacro()
