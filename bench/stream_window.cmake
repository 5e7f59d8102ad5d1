# The conversation stream in the real window (WebKitGTK): first screen of a long session, frame
# times while deltas stream, the web process's memory after opening 50 sessions.
if(TARGET nv_program_test_support AND TARGET norvanta-under-test)
  add_executable(stream_window_bench ${CMAKE_CURRENT_LIST_DIR}/stream_window_bench.cpp)
  target_link_libraries(stream_window_bench PRIVATE nv_program_test_support)
  target_compile_definitions(stream_window_bench PRIVATE NV_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")
  add_dependencies(stream_window_bench norvanta-under-test standin_host)
endif()
