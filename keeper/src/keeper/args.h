// The keeper's inputs from its command line and environment: the parsed options, the data folder
// and its legacy predecessor, the idle limit, and the clean-up a keeper runs from a content copy
// does on what it inherited. Main thread, before any other keeper thread exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_version.h"
#include "keeper/build_source.h"

namespace nv {

// The version of the keeper library: its status view, start line and hand-over greeting. The
// keeper is built with the window, so it is the application's.
inline constexpr std::string_view kKeeperVersion = kAppVersion;

// The keeper program's file name.
inline constexpr std::string_view kKeeperProgramName = "norvanta-keeper";

struct KeeperArgs {
  std::optional<std::string> data_dir;
  std::optional<std::string> host_source;
  std::optional<std::string> bundle_path;
  std::optional<std::string> app_version;
  std::optional<int32_t> take_over_fd;
};

// Reads the words after the program name (argv[0]); unknown words, "--keeper" among them, are
// skipped. Does not look at the environment.
KeeperArgs parse_keeper_args(const std::vector<std::string>& argv);

// QV_KEEPER_HOST_SOURCE, when set, valid UTF-8 and not blank, replaces the host source (untrimmed).
void apply_host_source_override(KeeperArgs& args);

// The value of an environment variable that is set, valid UTF-8 and not blank once trimmed; the
// value is returned untrimmed.
std::optional<std::string> nonblank_env(const char* name);

// QV_DATA_DIR, else $HOME/.norvanta (".norvanta-dev" when dev), else the relative folder.
std::string data_folder_for(bool dev);
// data_folder_for with dev true only when QV_DEV is exactly "1".
bool dev_flag();
std::string default_data_folder();

// Moves $HOME/.tamberlow (".tamberlow-dev") to the default data folder when every condition holds;
// gives (old, new) on a move.
std::optional<std::pair<std::string, std::string>> move_legacy_data_folder(
    const std::string& data_dir, bool dev);

// QV_KEEPER_IDLE_SECS, 1800 when unset or unreadable.
uint64_t idle_limit_secs();

// The folder joined with "norvanta-keeper".
std::string keeper_program_path(const std::string& folder);

struct CarriedBuild {
  std::string dir;       // <data>/content/<version>, the data folder unresolved
  std::string version;   // the copy's folder name
  bool signed_ = false;  // the folder holds content-manifest.json.sig
};

// Whether `exe` (the running program) is norvanta-keeper in <data>/content/<version>; the
// version check is the caller's (a parsable version). Exposed with an explicit executable for
// tests; find_carried_build uses /proc/self/exe.
std::optional<CarriedBuild> carried_build_of(const std::string& data_dir, const std::string& exe,
                                             bool (*is_version)(std::string_view));
std::optional<CarriedBuild> find_carried_build(const std::string& data_dir);

// The keeper's own build: the default source without a host source, else the host folder's
// build info with the bundle path and the version ("--app-version", else the keeper's own).
BuildSource build_source_from_args(const KeeperArgs& args);

// One rewrite of the environment when running from a copy an AppImage-like bundle started: each
// name is removed (value nullopt) or rewritten.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// The changes for the given (name, value) list in environment order; empty when APPDIR is absent,
// empty or only slashes.
std::vector<EnvChange> inherited_env_changes(
    const std::vector<std::pair<std::string, std::string>>& env);

// Applies inherited_env_changes to the process environment; returns the changed names.
std::vector<std::string> clean_inherited_environment();

// Closes every descriptor of 3 or more that is not in keep; returns the numbers closed.
std::vector<int> close_inherited_descriptors(const std::vector<int>& keep);

// "closed inherited descriptors [5, 7]; cleaned variables [\"APPDIR\"]".
std::string inherited_cleanup_line(const std::vector<int>& closed,
                                   const std::vector<std::string>& names);

}  // namespace nv
