# The keeper service: start-up, the control socket and its requests, attached windows and status
# events, the stop and idle rules, the state files, the host launch and the host callbacks.
add_library(nv_keeper_server STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/server/args.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/server/text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/server/state_files.cpp
)
target_include_directories(nv_keeper_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_keeper_server PUBLIC nv_base nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(norvanta_keeper INTERFACE nv_keeper_server)

nv_test(NAME keeper_server_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/args_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/server/state_files_test.cpp
  LIBS nv_keeper_server
  LABELS "unit")
