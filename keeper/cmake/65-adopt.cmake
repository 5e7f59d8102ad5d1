# Adoption of a signed build: verification with the built-in keys, the downgrade guard, the
# verified copy under the copy registry lock and the step to the copy's keeper or host.
add_library(nv_adopt STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/keeper/adopt_signed.cpp)
target_include_directories(nv_adopt PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(nv_adopt PUBLIC nv_content_verify nv_keeper_server nv_builds nv_base)
target_link_libraries(norvanta_keeper INTERFACE nv_adopt)

# The adoption tests sign with the build's own test keys, which only test builds trust.
if(NV_TEST_CONTENT_KEYS)
  nv_test(NAME keeper_adopt_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/adopt/adopt_test.cpp
    LIBS nv_adopt nv_content_sign
    LABELS "unit;threads")
  target_compile_definitions(keeper_adopt_tests PRIVATE NV_TEST_KEYS_DIR="${NV_TEST_KEYS_DIR}")
endif()
