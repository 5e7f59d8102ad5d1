# Build switches: the "switch" and "upgrade" requests with the build-switch slot, and the swap of
# the agent host to another build. Part of the keeper service (its dispatch calls them and they
# use the service's state, events and launch), so the sources join that library.
get_filename_component(NV_SWAP_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

target_sources(nv_keeper_server PRIVATE
  ${NV_SWAP_ROOT}/src/keeper/swap.cpp
  ${NV_SWAP_ROOT}/src/keeper/swap_hosts.cpp
  ${NV_SWAP_ROOT}/src/keeper/server/switch_requests.cpp
)

# In process: the drain time, the line helpers and the request table over socket pairs.
nv_test(NAME keeper_switch_tests
  SOURCES ${NV_SWAP_ROOT}/tests/swap/switch_requests_test.cpp
  LIBS nv_keeper_harness
  LABELS "unit;threads")

# The real keeper program, the real Node.js 22 and the stand-in host behind the front door.
add_library(nv_swap_fixture STATIC ${NV_SWAP_ROOT}/tests/swap/swap_fixture.cpp)
target_link_libraries(nv_swap_fixture PUBLIC nv_keeper_harness GTest::gtest)
nv_test(NAME keeper_swap_tests
  SOURCES ${NV_SWAP_ROOT}/tests/swap/swap_process_test.cpp
  LIBS nv_swap_fixture
  LABELS "process")
add_dependencies(keeper_swap_tests norvanta-keeper keeper-for-test)
# The same with the keeper's own waits.
nv_test(NAME keeper_swap_slow_tests
  SOURCES ${NV_SWAP_ROOT}/tests/swap/swap_process_slow_test.cpp
  LIBS nv_swap_fixture
  LABELS "process;slow"
  TIMEOUT 300)
add_dependencies(keeper_swap_slow_tests norvanta-keeper)
