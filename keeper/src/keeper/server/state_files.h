// The keeper's two files in the data folder: keeper-settings.json (background mode, outlives a
// keeper) and keeper.json (who the running keeper is, for whoever looks). Both are replaced
// through a temporary sibling so a reader never sees half a file. Any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nv {

struct KeeperState;

// The target with its extension replaced (or added) by "tmp-<pid>".
std::string temp_path_for(const std::string& target, long pid);

// temp_path_for with this process's pid and "-<n>", n new for every call.
std::string unique_temp_path_for(const std::string& target);

// Writes bytes and one "\n" to a temporary sibling of its own (mode 0600), flushes it to the
// disk, then renames it onto target. On failure the temporary file is removed.
Result<void> write_atomically(const std::string& target, std::string_view bytes);

// The three-line settings text, without the final line feed write_atomically adds.
std::string settings_text(bool background);

Result<void> save_keeper_settings(const std::string& data_dir, bool background);

// The setting from a settings file's text; every problem reads as false.
bool parse_background_setting(std::string_view text);

// keeper-settings.json of the data folder; never fails.
bool read_background_setting(const std::string& data_dir);

// The keeper.json object of the state (nothing when the state mutex is poisoned).
std::optional<nlohmann::json> keeper_json_value(KeeperState& state);

// Rewrites keeper.json; errors are ignored. Concurrent callers take turns, so the file always
// holds one complete and the latest version.
void write_keeper_json(KeeperState& state);

}  // namespace nv
