# Write and read times of the hand-over snapshot records.
add_executable(records_bench ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp)
target_link_libraries(records_bench PRIVATE nv_records nv_children nv_handoff)
