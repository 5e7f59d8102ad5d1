# A terminal flood in the real window (WebKitGTK): throughput, round trips and frame gaps during
# it, Ctrl+C during a flood without end, and the echo of a typed key.
if(TARGET nv_program_test_support AND TARGET norvanta-under-test)
  add_executable(terminal_window_bench ${CMAKE_CURRENT_LIST_DIR}/terminal_window_bench.cpp)
  target_link_libraries(terminal_window_bench PRIVATE nv_program_test_support)
  add_dependencies(terminal_window_bench norvanta-under-test standin_host)
endif()
