# The children service's request handling: bytes from the host on hello, control and attach
# connections, with children recorded but never started.
nv_fuzz(NAME children_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/children_fuzz.cpp
  LIBS nv_children)
