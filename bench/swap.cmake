# Host swaps in the keeper (run by hand: build/<preset>/bench/swap_bench).
add_executable(swap_bench ${CMAKE_CURRENT_SOURCE_DIR}/swap_bench.cpp)
target_link_libraries(swap_bench PRIVATE nv_swap)
target_compile_definitions(swap_bench PRIVATE NV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(swap_bench norvanta-keeper standin_host)
