/*
 * Converts BuildSource to and from JSON and turns paths into JSON strings. Both writers run the
 * one field template over different output objects, so a field added there reaches the value form
 * and the text form together, while the reader keeps its own list, which has to be extended
 * separately.
 */
#include "keeper/build_source.h"

#include "base/json_write.h"
#include "base/utf8.h"

namespace nv {

BuildSource default_build_source() {
  BuildSource source;
  source.commit = "dev";
  return source;
}

Json build_source_to_value(const BuildSource& source) {
  Json object = Json::object();
  JsonValueObject fields(object);
  build_source_fields(source, fields);
  return object;
}

void build_source_json(const BuildSource& source, std::string& out) {
  JsonTextObject text(out);
  build_source_fields(source, text);
  text.finish();
}

Result<BuildSource> build_source_from_value(const Json& value) {
  BuildSource source;
  RecordReader reader("BuildSource");
  reader.required("commit", source.commit, read_string)
      .optional_defaulted("builtAt", source.built_at, read_string)
      .optional_defaulted("version", source.version, read_string)
      .optional_defaulted("protocolVersion", source.protocol_version, read_u32)
      .optional_defaulted("bundlePath", source.bundle_path, read_string)
      .optional_defaulted("hostDir", source.host_dir, read_string)
      .optional_defaulted("copyDir", source.copy_dir, read_string);
  auto r = reader.read(value);
  if (!r.ok()) return std::move(r).error();
  return source;
}

Result<Json> path_to_value(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // File names on Unix can hold arbitrary bytes but a JSON string is Unicode text, so such a path
  // gives an error and is not altered.
  if (!utf8_valid(bytes)) return Error("path contains invalid UTF-8 characters");
  return Json(bytes);
}

}  // namespace nv
