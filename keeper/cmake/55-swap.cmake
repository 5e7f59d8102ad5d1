# The swap of the agent host to another build behind the front door: above the keeper service's
# state, events and launch, which it uses. (The "switch" and "upgrade" requests that start it are
# the keeper service's, in 80-service.)
get_filename_component(NV_SWAP_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

add_library(nv_swap STATIC
  ${NV_SWAP_ROOT}/src/keeper/swap.cpp
  ${NV_SWAP_ROOT}/src/keeper/swap_hosts.cpp
)
target_include_directories(nv_swap PUBLIC ${NV_SWAP_ROOT}/src)
target_link_libraries(nv_swap PUBLIC nv_keeper_server)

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
