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
    set(_env "NV_SOURCE_DIR=${PROJECT_SOURCE_DIR};NV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if("gui" IN_LIST T_LABELS)
      nv_gui_displays()
      list(APPEND _env "NV_GUI_DISPLAYS=${NV_GUI_DISPLAYS}")
      set_tests_properties(${_nv_cases} PROPERTIES FIXTURES_REQUIRED nv_gui_displays)
    endif()
    set_tests_properties(${_nv_cases} PROPERTIES
      LABELS "${T_LABELS}"
      TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${_env}")
  endif()
endfunction()

# The X servers that window tests keep and reuse (desktop/tests/run-gui.sh), ended before and after
# a run of them. Each case still has a server to itself while it runs.
set(NV_GUI_DISPLAYS ${PROJECT_BINARY_DIR}/gui-displays)
function(nv_gui_displays)
  get_property(_done GLOBAL PROPERTY NV_GUI_DISPLAYS_ADDED)
  if(_done)
    return()
  endif()
  set_property(GLOBAL PROPERTY NV_GUI_DISPLAYS_ADDED TRUE)
  set(_run_gui ${PROJECT_SOURCE_DIR}/desktop/tests/run-gui.sh)
  add_test(NAME gui_displays_reset COMMAND ${_run_gui} --stop-displays)
  add_test(NAME gui_displays_end COMMAND ${_run_gui} --stop-displays)
  set_tests_properties(gui_displays_reset PROPERTIES FIXTURES_SETUP nv_gui_displays)
  set_tests_properties(gui_displays_end PROPERTIES FIXTURES_CLEANUP nv_gui_displays)
  set_tests_properties(gui_displays_reset gui_displays_end PROPERTIES
    LABELS "gui"
    ENVIRONMENT "NV_GUI_DISPLAYS=${NV_GUI_DISPLAYS}")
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
