# The window program: start-up to first paint, the page's command round trip, resident memory.
if(TARGET nv_window_program)
  add_executable(window_bench ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
  target_link_libraries(window_bench PRIVATE nv_window_program)
  target_compile_definitions(window_bench PRIVATE NV_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}"
                             NV_BUILD_TYPE="${CMAKE_BUILD_TYPE}"
                             NV_STANDIN_HOST_DIR="${NV_STANDIN_HOST_DIR}")
  add_dependencies(window_bench standin_host)
endif()
