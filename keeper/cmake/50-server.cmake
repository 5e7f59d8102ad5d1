# The keeper service: start-up, the control socket and its requests, attached windows and status
# events, the stop and idle rules, the state files, the host launch and the host callbacks.
set(NV_SERVER_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/server)
add_library(nv_keeper_server STATIC
  ${NV_SERVER_SRC}/connection_threads.cpp
  ${NV_SERVER_SRC}/control.cpp
  ${NV_SERVER_SRC}/host_callbacks.cpp
  ${NV_SERVER_SRC}/host_launch.cpp
  ${NV_SERVER_SRC}/instance.cpp
  ${NV_SERVER_SRC}/state.cpp
  ${NV_SERVER_SRC}/state_files.cpp
  ${NV_SERVER_SRC}/stop_idle.cpp
  ${NV_SERVER_SRC}/window_outbox.cpp
  ${NV_SERVER_SRC}/windows.cpp
)
target_include_directories(nv_keeper_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_keeper_server PUBLIC nv_records nv_builds nv_host_proc nv_front_door nv_children
                      nv_handoff_channel nv_base nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(norvanta_keeper INTERFACE nv_keeper_server)

# The same keeper service with waits read from NV_TEST_KEEPER_TIMING, for the idle-rule tests.
add_executable(keeper-for-test ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/keeper_for_test.cpp)
target_link_libraries(keeper-for-test PRIVATE nv_keeper_service)

nv_test(NAME keeper_server_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/args_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/state_files_test.cpp
  LIBS nv_keeper_server nv_test_support
  LABELS "unit")

nv_test(NAME keeper_connection_threads_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/connection_threads_test.cpp
  LIBS nv_keeper_server
  LABELS "threads")

add_library(nv_keeper_harness STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/keeper_harness.cpp)
target_include_directories(nv_keeper_harness PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/server)
target_compile_definitions(nv_keeper_harness PRIVATE NV_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(nv_keeper_harness PUBLIC nv_keeper_service nv_test_support)

nv_test(NAME keeper_control_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/control_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/host_callbacks_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/thread_stop_test.cpp
  LIBS nv_keeper_harness
  LABELS "process;threads")

# The real keeper program: start-up, host launch, windows, stop and idle rules.
nv_test(NAME keeper_process_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/keeper_process_test.cpp
  LIBS nv_keeper_harness
  LABELS "process")
add_dependencies(keeper_process_tests norvanta-keeper keeper-for-test)
nv_test(NAME keeper_process_slow_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/keeper_process_slow_test.cpp
  LIBS nv_keeper_harness
  LABELS "process;slow"
  TIMEOUT 300)
add_dependencies(keeper_process_slow_tests norvanta-keeper)
