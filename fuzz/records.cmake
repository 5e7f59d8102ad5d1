# Arbitrary bytes as JSON text into every keeper record reader.
nv_fuzz(NAME records_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_fuzz.cpp
  LIBS nv_records nv_children nv_handoff)
