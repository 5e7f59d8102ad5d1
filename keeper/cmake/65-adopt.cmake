# Adoption of a signed build: verification with the built-in keys, the downgrade guard, the
# verified copy under the copy registry lock and the step to the copy's keeper or host.
# The "switch" and "upgrade" requests of a keeper on signed content take this route (80-service).
add_library(nv_adopt STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/adopt_signed.cpp)
target_include_directories(nv_adopt PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_adopt PUBLIC nv_keeper_server nv_content_verify nv_builds nv_base)

# The adoption tests sign with the build's own test keys, which only test builds trust.
if(NV_TEST_CONTENT_KEYS)
  nv_test(NAME keeper_adopt_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/adopt/adopt_test.cpp
    LIBS nv_adopt nv_handoff nv_content_sign
    LABELS "unit;threads")
  target_compile_definitions(keeper_adopt_tests PRIVATE NV_TEST_KEYS_DIR="${NV_TEST_KEYS_DIR}")
endif()

# A switch between two signed builds with real keepers, hosts, a front door client and a child.
if(NV_TEST_CONTENT_KEYS)
  nv_test(NAME signed_switch_process_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/adopt/signed_switch_process_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/tests/children/harness.cpp
    LIBS nv_handover_fixture nv_content_sign
    LABELS "process"
    TIMEOUT 300)
  target_include_directories(signed_switch_process_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/handoff)
  target_compile_definitions(signed_switch_process_tests PRIVATE
    NV_TEST_KEYS_DIR="${NV_TEST_KEYS_DIR}" NV_CHILD_PROBE="$<TARGET_FILE:children_probe>")
  add_dependencies(signed_switch_process_tests norvanta-keeper children_probe)
endif()
