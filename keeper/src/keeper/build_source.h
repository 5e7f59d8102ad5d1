// `BuildSource`, the identity of one host build and where its pieces lie, with its one list of
// fields for the JSON value writer and the compact text writers, its reader, and the
// path-to-JSON rule every record field that holds a filesystem path goes through. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/result.h"

namespace nv {

struct BuildSource {
  std::string commit;                        // "dev" in the default source
  std::optional<std::string> built_at;       // "builtAt"
  std::optional<std::string> version;        // "version"
  std::optional<uint32_t> protocol_version;  // "protocolVersion"
  std::optional<std::string> bundle_path;    // "bundlePath"
  std::optional<std::string> host_dir;       // "hostDir": holds main.mjs and bundle-info.json
  std::optional<std::string> copy_dir;       // "copyDir": the folder the keeper runs the host from

  bool operator==(const BuildSource&) const = default;
};

// The source of a development run: commit "dev", nothing else.
BuildSource default_build_source();

// The fields of a source for any of the object writers (JsonValueObject, JsonSortedText,
// JsonTextObject): "commit" and each optional field that is present, in declaration order.
template <typename Out>
void build_source_fields(const BuildSource& source, Out& out) {
  out.string_field("commit", source.commit);
  if (source.built_at) out.string_field("builtAt", *source.built_at);
  if (source.version) out.string_field("version", *source.version);
  if (source.protocol_version) out.unsigned_field("protocolVersion", *source.protocol_version);
  if (source.bundle_path) out.string_field("bundlePath", *source.bundle_path);
  if (source.host_dir) out.string_field("hostDir", *source.host_dir);
  if (source.copy_dir) out.string_field("copyDir", *source.copy_dir);
}

// An object with "commit" and each optional field that is present (keys print in byte order).
Json build_source_to_value(const BuildSource& source);

// Appends the compact text form: the present fields in declaration order (commit, builtAt,
// version, protocolVersion, bundlePath, hostDir, copyDir), no whitespace.
void build_source_json(const BuildSource& source, std::string& out);

// Object or array (1 to 7 elements) form; "struct BuildSource" / "struct BuildSource with 7
// elements".
Result<BuildSource> build_source_from_value(const Json& value);

// A JSON string with the path's text, or "path contains invalid UTF-8 characters".
Result<Json> path_to_value(const std::filesystem::path& path);

}  // namespace nv
