# cmake -DIN=<keys document> -DOUT=<source> -P embed_keys.cmake
# Writes the source that embeds the keys document byte for byte.
file(READ "${IN}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}: the built-in keys document.\n"
  "#include \"content_verify/keys.h\"\n"
  "namespace nv {\n"
  "namespace {\n"
  "constexpr char kDocument[] = {${_bytes}};\n"
  "}  // namespace\n"
  "std::string_view builtin_keys_document() { return {kDocument, sizeof kDocument}; }\n"
  "}  // namespace nv\n")
file(RENAME "${OUT}.tmp" "${OUT}")
