# The keeper state records: build identity, host status and swap progress, the status view, with
# their JSON writers and readers. The two snapshots live with their services (children, handoff).
get_filename_component(NV_RECORDS_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

add_library(nv_records STATIC
  ${NV_RECORDS_ROOT}/src/keeper/build_source.cpp
  ${NV_RECORDS_ROOT}/src/keeper/host_status.cpp
  ${NV_RECORDS_ROOT}/src/keeper/keeper_view.cpp
)
target_include_directories(nv_records PUBLIC ${NV_RECORDS_ROOT}/src)
target_link_libraries(nv_records PUBLIC nv_host_proc nv_base nlohmann_json::nlohmann_json)
target_link_libraries(norvanta_keeper INTERFACE nv_records)

nv_test(NAME records_tests
  SOURCES ${NV_RECORDS_ROOT}/tests/records/json_read_test.cpp
          ${NV_RECORDS_ROOT}/tests/records/build_source_test.cpp
          ${NV_RECORDS_ROOT}/tests/records/host_status_test.cpp
          ${NV_RECORDS_ROOT}/tests/records/keeper_view_test.cpp
          ${NV_RECORDS_ROOT}/tests/records/keeper_snap_test.cpp
          ${NV_RECORDS_ROOT}/tests/records/children_snapshot_test.cpp
  LIBS nv_records nv_children nv_handoff
  LABELS "unit")
