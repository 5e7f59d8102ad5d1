# The keeper a window carries: the copy of its keeper program and host folder in the data folder.
add_library(nv_carried STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/carried.cpp)
target_include_directories(nv_carried PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_carried PUBLIC nv_adopt nv_content_verify nv_builds nv_base)
target_link_libraries(norvanta_keeper INTERFACE nv_carried)

nv_test(NAME keeper_carried_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/carried/carried_test.cpp
  LIBS nv_carried
  LABELS "unit;process")
