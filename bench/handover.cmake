# Keeper hand-over figures under load (run by hand: build/<preset>/bench/handover_bench).
add_executable(handover_bench ${CMAKE_CURRENT_SOURCE_DIR}/handover_bench.cpp)
target_link_libraries(handover_bench PRIVATE nv_handover_fixture)
add_dependencies(handover_bench norvanta-keeper)
