# The keeper's request round trip and idle CPU (run by hand: build/<preset>/bench/keeper_bench).
add_executable(keeper_bench ${CMAKE_CURRENT_SOURCE_DIR}/keeper_bench.cpp)
target_link_libraries(keeper_bench PRIVATE nv_keeper_server)
target_compile_definitions(keeper_bench PRIVATE NV_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           NV_STANDIN_HOST_DIR="${NV_STANDIN_HOST_DIR}")
add_dependencies(keeper_bench norvanta-keeper standin_host)
