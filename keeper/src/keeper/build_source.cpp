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
  object["commit"] = source.commit;
  if (source.built_at) object["builtAt"] = *source.built_at;
  if (source.version) object["version"] = *source.version;
  if (source.protocol_version) object["protocolVersion"] = *source.protocol_version;
  if (source.bundle_path) object["bundlePath"] = *source.bundle_path;
  if (source.host_dir) object["hostDir"] = *source.host_dir;
  if (source.copy_dir) object["copyDir"] = *source.copy_dir;
  return object;
}

void build_source_json(const BuildSource& source, std::string& out) {
  JsonTextObject text(out);
  text.string_field("commit", source.commit);
  if (source.built_at) text.string_field("builtAt", *source.built_at);
  if (source.version) text.string_field("version", *source.version);
  if (source.protocol_version) text.unsigned_field("protocolVersion", *source.protocol_version);
  if (source.bundle_path) text.string_field("bundlePath", *source.bundle_path);
  if (source.host_dir) text.string_field("hostDir", *source.host_dir);
  if (source.copy_dir) text.string_field("copyDir", *source.copy_dir);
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
  if (!utf8_valid(bytes)) return Error("path contains invalid UTF-8 characters");
  return Json(bytes);
}

}  // namespace nv
