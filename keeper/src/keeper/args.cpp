/*
 * Turns the command line, the environment and the program's own path into the values a keeper
 * starts with, and undoes what it inherited from its launcher. The words are parsed into
 * KeeperArgs first; the host-source override then edits that record, so it has to run before
 * build_source_from_args reads it. The environment clean-up is split in two: one step computes the
 * changes from a plain list, the other applies them to the process.
 */
#include "keeper/args.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/build_text.h"
#include "base/decimal.h"
#include "base/json_write.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "base/version.h"
#include "keeper/source.h"

extern char** environ;

namespace nv {
namespace {

std::optional<std::string> home_dir() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || !utf8_valid(home)) return std::nullopt;
  return std::string(home);
}

bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Empty pieces are kept, so joining with ':' gives the value back: "a::b" becomes "a", "", "b",
// and an empty value becomes one empty piece.
std::vector<std::string> split_colon(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = value.find(':', start);
    parts.push_back(
        value.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

}  // namespace

// The last use of an option wins, even as the final word without a value: the field is then
// cleared, not left at its earlier value. The word after an option is taken as its value whatever
// it looks like, so "--data-dir --bundle-path x" sets data_dir to "--bundle-path" and skips x.
KeeperArgs parse_keeper_args(const std::vector<std::string>& argv) {
  KeeperArgs args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    bool has_next = i + 1 < argv.size();
    if (word == "--take-over-fd") {
      args.take_over_fd.reset();
      if (has_next) args.take_over_fd = parse_decimal<int32_t>(argv[++i]);
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    if (word == "--host-source")
      slot = &args.host_source;
    else if (word == "--bundle-path")
      slot = &args.bundle_path;
    else if (word == "--app-version")
      slot = &args.app_version;
    else if (word == "--data-dir")
      slot = &args.data_dir;
    if (slot == nullptr) continue;
    if (has_next) {
      *slot = argv[++i];
    } else {
      slot->reset();
    }
  }
  return args;
}

std::optional<std::string> nonblank_env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  if (trim_unicode_space(value).empty()) return std::nullopt;
  return std::string(value);
}

void apply_host_source_override(KeeperArgs& args) {
  if (auto value = nonblank_env("QV_KEEPER_HOST_SOURCE")) args.host_source = *value;
}

std::string data_folder_for(bool dev) {
  if (auto dir = nonblank_env("QV_DATA_DIR")) return *dir;
  std::string_view name = dev ? ".norvanta-dev" : ".norvanta";
  if (auto home = home_dir()) return join_path(*home, name);
  return std::string(name);
}

bool dev_flag() {
  const char* dev = ::getenv("QV_DEV");
  return dev != nullptr && std::string_view(dev) == "1";
}

std::string default_data_folder() {
  return data_folder_for(dev_flag());
}

std::optional<std::pair<std::string, std::string>> move_legacy_data_folder(
    const std::string& data_dir, bool dev) {
  if (nonblank_env("QV_DATA_DIR")) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string fresh = join_path(*home, dev ? ".norvanta-dev" : ".norvanta");
  // With a data folder other than the default one, the old folder stays where it is.
  if (!same_path(data_dir, fresh)) return std::nullopt;
  std::string old = join_path(*home, dev ? ".tamberlow-dev" : ".tamberlow");
  if (!exists_following_links(old)) return std::nullopt;
  struct stat st;
  // lstat also sees a dangling link at the new place. The test must come before rename, which can
  // replace an empty folder there without an error.
  if (::lstat(fresh.c_str(), &st) == 0) return std::nullopt;
  if (::rename(old.c_str(), fresh.c_str()) != 0) return std::nullopt;
  return std::make_pair(old, fresh);
}

uint64_t idle_limit_secs() {
  return build_text::parse_u64_value(::getenv("QV_KEEPER_IDLE_SECS")).value_or(1800);
}

std::string keeper_program_path(const std::string& folder) {
  return join_path(folder, kKeeperProgramName);
}

std::optional<CarriedBuild> carried_build_of(const std::string& data_dir, const std::string& exe,
                                             bool (*is_version)(std::string_view)) {
  // The file name test needs the resolved path: the /proc/self/exe that find_carried_build passes
  // ends in "exe", not in the program's name.
  std::filesystem::path program(canonical_or_same(exe));
  if (program.filename() != kKeeperProgramName) return std::nullopt;
  std::filesystem::path folder = program.parent_path();
  std::string version = folder.filename().string();
  if (version.empty() || !utf8_valid(version)) return std::nullopt;
  // The data folder is resolved as well, because the program path already is; otherwise one
  // reached through a link would not match.
  std::string content = join_path(canonical_or_same(data_dir), "content");
  if (!same_path(folder.parent_path().string(), content)) return std::nullopt;
  if (is_version == nullptr || !is_version(version)) return std::nullopt;
  CarriedBuild carried;
  carried.dir = join_path(join_path(data_dir, "content"), version);
  carried.version = version;
  carried.signed_ = exists_following_links(join_path(folder.string(), "content-manifest.json.sig"));
  return carried;
}

std::vector<EnvChange> inherited_env_changes(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<EnvChange> changes;
  std::optional<std::string> bundle;
  for (const auto& [name, value] : env) {
    if (name == "APPDIR") {
      std::string trimmed = value;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      // A value of "/" trims to nothing; the prefix built below would then be "/" and match every
      // absolute path.
      if (trimmed.empty()) return changes;
      bundle = trimmed;
      break;
    }
  }
  if (!bundle) return changes;
  // The slash keeps neighbours apart: with a bundle of /tmp/app, /tmp/app/bin matches but
  // /tmp/app2/bin does not.
  std::string under = *bundle + "/";
  for (const auto& [name, value] : env) {
    if (name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" || name == "OWD") {
      changes.push_back({name, std::nullopt});
      continue;
    }
    // Pieces inside the bundle are dropped and the rest keep their order: with a bundle of
    // /tmp/app, "/tmp/app/bin:/usr/bin" becomes "/usr/bin".
    std::vector<std::string> kept;
    bool touched = false;
    for (auto& part : split_colon(value)) {
      if (part == *bundle || part.rfind(under, 0) == 0) {
        touched = true;
      } else {
        kept.push_back(part);
      }
    }
    if (!touched) continue;
    // No piece left differs from one empty piece left: "/tmp/app/lib" is removed, while
    // "/tmp/app/lib:" keeps "" and is set to an empty value.
    if (kept.empty()) {
      changes.push_back({name, std::nullopt});
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) joined += ':';
      joined += kept[i];
    }
    changes.push_back({name, joined});
  }
  return changes;
}

std::vector<std::string> clean_inherited_environment() {
  // Names and values are copied out before anything changes, since setenv and unsetenv may
  // rearrange the array environ points to.
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string value(entry.substr(eq + 1));
    if (!utf8_valid(name) || !utf8_valid(value)) continue;
    env.emplace_back(std::move(name), std::move(value));
  }
  std::vector<std::string> names;
  for (const auto& change : inherited_env_changes(env)) {
    if (change.value) {
      ::setenv(change.name.c_str(), change.value->c_str(), 1);
    } else {
      ::unsetenv(change.name.c_str());
    }
    names.push_back(change.name);
  }
  return names;
}

std::vector<int> close_inherited_descriptors(const std::vector<int>& keep) {
  // Numbers are collected first and closed after the listing ends, so that closing does not alter
  // the folder while it is being read.
  std::vector<int> candidates;
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return {};
  // The listing includes the descriptor opendir itself uses; closedir releases that one, so it
  // must not become a candidate.
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    if (auto fd = parse_decimal<int32_t>(entry->d_name)) {
      if (*fd != own) candidates.push_back(*fd);
    }
  }
  ::closedir(dir);
  std::vector<int> closed;
  std::sort(candidates.begin(), candidates.end());
  for (int fd : candidates) {
    if (fd < 3) continue;
    if (std::find(keep.begin(), keep.end(), fd) != keep.end()) continue;
    // A number that is no longer open is left out of the returned list.
    if (::fcntl(fd, F_GETFD) < 0) continue;
    ::close(fd);
    closed.push_back(fd);
  }
  return closed;
}

std::string inherited_cleanup_line(const std::vector<int>& closed,
                                   const std::vector<std::string>& names) {
  std::string line = "closed inherited descriptors [";
  for (size_t i = 0; i < closed.size(); ++i) {
    if (i) line += ", ";
    line += std::to_string(closed[i]);
  }
  line += "]; cleaned variables [";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) line += ", ";
    line += debug_quote(names[i]);
  }
  line += "]";
  return line;
}

std::optional<CarriedBuild> find_carried_build(const std::string& data_dir) {
  return carried_build_of(data_dir, "/proc/self/exe",
                          [](std::string_view text) { return parse_version(text).ok(); });
}

BuildSource build_source_from_args(const KeeperArgs& args) {
  // Without a host source, the bundle path and version options have no effect.
  if (!args.host_source) return default_build_source();
  std::string version = args.app_version.value_or(std::string(kKeeperVersion));
  return read_build_info(*args.host_source, args.bundle_path, version);
}

}  // namespace nv
