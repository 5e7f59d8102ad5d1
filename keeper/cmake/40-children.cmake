# The children service: children.sock, the poll loop with its buffers, the protocol, attach
# streams, spawning on pipes or a pty, reaping and sweeps, and the keeper's commands.
get_filename_component(NV_CHILDREN_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

add_library(nv_children STATIC
  ${NV_CHILDREN_ROOT}/src/keeper/children/adopt.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/attach.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/buffer.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/commands.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/loop.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/service.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/snapshot.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/protocol.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/reap.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/spawn.cpp
  ${NV_CHILDREN_ROOT}/src/keeper/children/child_process.cpp
)
target_include_directories(nv_children PUBLIC ${NV_CHILDREN_ROOT}/src)
target_link_libraries(nv_children PUBLIC nv_base nv_records nv_builds nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(norvanta_keeper INTERFACE nv_children)

# The probe child that reports what a started process sees.
add_executable(children_probe ${NV_CHILDREN_ROOT}/tests/children/child_probe.cpp)

nv_test(NAME children_unit_tests
  SOURCES ${NV_CHILDREN_ROOT}/tests/children/buffer_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/text_test.cpp
  LIBS nv_children
  LABELS "unit")

# The old keeper's side of a take-over across processes.
add_executable(children_handoff_peer ${NV_CHILDREN_ROOT}/tests/children/handoff_peer.cpp
                                     ${NV_CHILDREN_ROOT}/tests/children/handoff_wire.cpp)
target_link_libraries(children_handoff_peer PRIVATE nv_children)

# Against a real children.sock in this process, with real children.
nv_test(NAME children_service_tests
  SOURCES ${NV_CHILDREN_ROOT}/tests/children/harness.cpp
          ${NV_CHILDREN_ROOT}/tests/children/protocol_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/spawn_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/attach_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/reap_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/commands_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/loop_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/adopt_test.cpp
          ${NV_CHILDREN_ROOT}/tests/children/handoff_wire.cpp
  LIBS nv_children
  LABELS "process;threads"
  # Above the tests' own limits for tens of megabytes on a loaded machine (kLongWait).
  TIMEOUT 600)
target_compile_definitions(children_service_tests PRIVATE
  NV_CHILD_PROBE="$<TARGET_FILE:children_probe>"
  NV_HANDOFF_PEER="$<TARGET_FILE:children_handoff_peer>")
add_dependencies(children_service_tests children_probe children_handoff_peer)
# The tests that run on the service's real timings (one per timing family).
set_tests_properties(ChildrenLoop.IdleServiceWakesAboutOnceASecond ChildrenReap.LeftoverGroupSweepRealTime
                     ChildrenCommands.ShutdownRealTime
  PROPERTIES LABELS "process;threads;slow")
