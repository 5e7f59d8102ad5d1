# The top of the keeper: the keeper process's start-up (a fresh start or a take-over) and the
# "switch" and "upgrade" requests, which route to the hand-over, the adoption of a signed build or
# the swap of the host alone, and give their handlers to the keeper state it makes.
add_library(nv_keeper_service STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/service/startup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/service/switch_requests.cpp)
target_include_directories(nv_keeper_service PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_keeper_service PUBLIC nv_carried nv_adopt nv_handoff nv_swap nv_keeper_server)
target_link_libraries(norvanta_keeper INTERFACE nv_keeper_service)
