# Arbitrary bytes into the signature file, manifest, keys document and listed path readers.
nv_fuzz(NAME content_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/content_fuzz.cpp
  LIBS nv_content_verify)
