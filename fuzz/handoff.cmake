# Arbitrary bytes as a hand-over frame arriving on the channel, and its message into the readers
# of the take-over (the keeper snapshot and the commit's reaped list).
nv_fuzz(NAME handoff_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handoff_fuzz.cpp
  LIBS nv_handoff_channel nv_handoff nv_records)
