# Builds and the keeper client: the keeper's command line, data folder and program (which the
# window reads too), build identities and host folders, the host copy registry and the cleaner of
# unused copies, the keeper.sock line protocol and the client. Version numbers are in base, as
# content verification reads them too.

add_library(nv_builds STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/args.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/source.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/host_copies.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/wire.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/client.cpp
)
target_include_directories(nv_builds PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_builds PUBLIC nv_records nv_base nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(norvanta_keeper INTERFACE nv_builds)

nv_test(NAME keeper_builds_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/builds/source_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/builds/host_copies_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/builds/fs_tree_test.cpp
  LIBS nv_builds
  LABELS "unit;process;threads")

nv_test(NAME keeper_client_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/client/client_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/client/wire_test.cpp
  LIBS nv_builds
  LABELS "process;threads")
