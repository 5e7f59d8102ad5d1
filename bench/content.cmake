# Verified copy of a 5,000-file, 200 MB signed content folder beside cp -r and sha256sum (run by
# hand: build/<preset>/bench/content_bench [folder]).
add_executable(content_bench ${CMAKE_CURRENT_SOURCE_DIR}/content_bench.cpp)
target_link_libraries(content_bench PRIVATE nv_content_verify nv_content_sign)
