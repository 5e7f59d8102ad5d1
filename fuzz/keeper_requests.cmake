# Request handling on keeper.sock: one connection's bytes in, at most one answer out.
nv_fuzz(NAME keeper_requests_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keeper_requests.cpp
  LIBS nv_keeper_server)
