# Test support shared by the keeper's tests (a WebSocket client, a runner for the stand-in agent
# host, the paths of the real Node.js 22 and of the stand-in), and the stand-in host's own tests.
# The stand-in itself is a Node.js program in tools/agent-host; nothing here is built into the
# product.
add_library(nv_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/ws_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/standin_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/test_paths.cpp)
target_include_directories(nv_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(nv_test_support
  PUBLIC nv_base nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::SODIUM)
target_compile_definitions(nv_test_support PRIVATE NV_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}")

nv_test(NAME standin_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/standin/standin_test.cpp
  LIBS nv_test_support
  LABELS "process")
