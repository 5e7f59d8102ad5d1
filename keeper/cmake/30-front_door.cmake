# The front door: the stable TCP listener and its relays to the agent host.
add_library(nv_front_door STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/front_door.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/front_door_relay.cpp)
target_include_directories(nv_front_door PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_front_door PUBLIC nv_base)
target_link_libraries(norvanta_keeper INTERFACE nv_front_door)

set(NV_FRONT_DOOR_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/front_door)
nv_test(NAME front_door_tests
  SOURCES ${NV_FRONT_DOOR_TEST_DIR}/front_door_test.cpp
          ${NV_FRONT_DOOR_TEST_DIR}/front_door_pause_test.cpp
          ${NV_FRONT_DOOR_TEST_DIR}/front_door_accept_test.cpp
          ${NV_FRONT_DOOR_TEST_DIR}/door_harness.cpp
  LIBS nv_front_door
  LABELS "process;threads"
  TIMEOUT 600)
nv_test(NAME front_door_slow_tests
  SOURCES ${NV_FRONT_DOOR_TEST_DIR}/front_door_slow_test.cpp ${NV_FRONT_DOOR_TEST_DIR}/door_harness.cpp
  LIBS nv_front_door
  LABELS "process;threads;slow"
  TIMEOUT 300)
