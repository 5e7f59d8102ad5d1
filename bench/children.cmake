# Children service figures: pipes and pty throughput (beside a plain pipe, a raw pty and tmux),
# keystroke echo latency and spawn time. Run by hand: build/<preset>/bench/children_bench.
add_executable(children_bench ${CMAKE_CURRENT_LIST_DIR}/children_bench.cpp
                              ${PROJECT_SOURCE_DIR}/keeper/tests/children/harness.cpp)
target_link_libraries(children_bench PRIVATE nv_children util)
target_compile_definitions(children_bench PRIVATE NV_CHILD_PROBE="$<TARGET_FILE:children_probe>")
add_dependencies(children_bench children_probe)
