# Front door figures: throughput, added round-trip time and idle CPU of the relays.
add_executable(front_door_bench ${CMAKE_CURRENT_SOURCE_DIR}/front_door_bench.cpp)
target_link_libraries(front_door_bench PRIVATE nv_front_door)
