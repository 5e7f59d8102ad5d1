// The keeper a window carries: copying the keeper program beside the window's executable and the
// host folder it was installed with into <data>/content/<app version>, with an unsigned manifest
// of the copy, so that a keeper runs from the data folder and never keeps the installed files
// busy. Several windows may prepare the same copy at once: each copies into a temporary folder of
// its own and one rename wins. Runs on the calling thread and blocks it for the whole copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keeper/adopt_signed.h"

namespace nv {

inline constexpr std::string_view kCarriedManifestName = "content-manifest.json";

struct CarriedEntry {
  std::string path;  // relative to the copy folder, "/" between components
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool executable = false;
};

struct CarriedManifest {
  uint64_t format = 1;
  std::string app_version;
  std::string platform;
  uint64_t min_shell_version = 0;
  std::vector<CarriedEntry> files;
};

// The digests that name a build: of the keeper program and of the host's bundle-info.json.
struct ExpectedDigests {
  std::string keeper;
  std::string host_info;
};

struct CarriedSources {
  std::string keeper_program;
  std::string host_dir;
  std::string version;
};

struct CarriedCopyInputs {
  std::optional<std::string> exe;  // the window's executable; nothing when it cannot be found
  std::string data_dir;
  std::optional<std::string> host_source;
  std::string app_version;
  bool may_replace = false;
  // Log lines without their "[keeper] " prefix; standard error with it when empty.
  std::function<void(std::string_view)> log;
};

// The copy folder, complete and checked, or nothing (every refusal is logged).
std::optional<std::string> prepare_keeper_copy(const CarriedCopyInputs& in);

// Success, or the reason the folder is not an intact copy of the build.
Result<void, std::string> check_carried_copy(const std::string& copy,
                                             const ExpectedDigests& expected);

Result<void, BuildRefusal> copy_out_carried(const std::string& temp, const CarriedSources& sources,
                                            const ExpectedDigests& expected);

Result<void, BuildRefusal> move_copy_into_place(const Result<void, BuildRefusal>& copied,
                                                const std::string& temp, const std::string& copy);

// Every regular file below root, depth first with each folder's names in byte order.
Result<std::vector<CarriedEntry>> list_files_with_digests(const std::string& root);

std::string write_content_manifest(const CarriedManifest& manifest);
Result<CarriedManifest> parse_content_manifest(std::string_view text);

Result<std::string> sha256_file_hex(const std::string& path);

bool is_inside_content(const std::string& path, const std::string& data_dir);

// "{message} ({code})".
std::string display_refusal(const BuildRefusal& refusal);

}  // namespace nv
