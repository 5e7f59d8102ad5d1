# The keeper hand-over: the channel between two keepers, the old keeper's freeze and hand-over,
# the new keeper's take-over and rebuild.
set(NV_HANDOFF_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/handoff)
add_library(nv_handoff_channel STATIC ${NV_HANDOFF_SRC}/channel.cpp)
target_include_directories(nv_handoff_channel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_handoff_channel PUBLIC nv_base nlohmann_json::nlohmann_json)

set(NV_HANDOFF_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/handoff)
nv_test(NAME handoff_channel_tests
  SOURCES ${NV_HANDOFF_TEST_DIR}/channel_test.cpp
  LIBS nv_handoff_channel
  LABELS "unit")

# The keeper snapshot, the freeze and both sides of the hand-over: above the keeper's shared state
# and the swap (a rebuilt keeper goes on with the switch it was asked for).
add_library(nv_handoff STATIC
  ${NV_HANDOFF_SRC}/freeze.cpp
  ${NV_HANDOFF_SRC}/old_side.cpp
  ${NV_HANDOFF_SRC}/rebuild.cpp
  ${NV_HANDOFF_SRC}/snapshot.cpp
  ${NV_HANDOFF_SRC}/successor.cpp
  ${NV_HANDOFF_SRC}/take_over.cpp)
target_include_directories(nv_handoff PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_handoff PUBLIC nv_swap nv_keeper_server nv_handoff_channel nv_records)

add_library(nv_handover_fixture STATIC ${NV_HANDOFF_TEST_DIR}/handover_fixture.cpp)
target_include_directories(nv_handover_fixture PUBLIC ${NV_HANDOFF_TEST_DIR})
target_link_libraries(nv_handover_fixture PUBLIC nv_keeper_harness)

# Real keepers handing over to each other.
nv_test(NAME handover_process_tests
  SOURCES ${NV_HANDOFF_TEST_DIR}/handover_process_test.cpp
          ${NV_HANDOFF_TEST_DIR}/handover_chain.cpp
          ${NV_HANDOFF_TEST_DIR}/handover_failure_test.cpp
          ${NV_HANDOFF_TEST_DIR}/handover_children_test.cpp
          ${NV_HANDOFF_TEST_DIR}/handover_commit_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/children/harness.cpp
  LIBS nv_handover_fixture
  LABELS "process"
  TIMEOUT 300)
add_dependencies(handover_process_tests norvanta-keeper keeper-for-test)

add_executable(fake-new-keeper ${NV_HANDOFF_TEST_DIR}/fake_new_keeper.cpp)
target_link_libraries(fake-new-keeper PRIVATE nv_handoff_channel)
add_dependencies(handover_process_tests fake-new-keeper children_probe)
target_compile_definitions(handover_process_tests PRIVATE
  NV_CHILD_PROBE="$<TARGET_FILE:children_probe>")
target_compile_definitions(nv_handover_fixture PUBLIC
  NV_FAKE_NEW_KEEPER="$<TARGET_FILE:fake-new-keeper>")

# The new keeper's side against the real program, the test playing the old keeper.
nv_test(NAME take_over_tests
  SOURCES ${NV_HANDOFF_TEST_DIR}/take_over_test.cpp
  LIBS nv_handover_fixture
  LABELS "process")
add_dependencies(take_over_tests keeper-for-test)

nv_test(NAME handover_slow_tests
  SOURCES ${NV_HANDOFF_TEST_DIR}/handover_slow_test.cpp ${NV_HANDOFF_TEST_DIR}/handover_chain.cpp
  LIBS nv_handover_fixture
  LABELS "process;slow"
  TIMEOUT 600)
add_dependencies(handover_slow_tests norvanta-keeper)

# The freeze inside one process on a keeper state built from real parts.
nv_test(NAME handoff_freeze_tests
  SOURCES ${NV_HANDOFF_TEST_DIR}/freeze_test.cpp ${NV_HANDOFF_TEST_DIR}/highest_started_test.cpp
  LIBS nv_handoff
  LABELS "threads")
