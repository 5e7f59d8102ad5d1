// Finding a Node.js program for the agent host: the user's login shell first, then fixed places
// and the folders of common version managers, each candidate's version checked; the host's command
// is built around the first usable one, which is remembered for the rest of the process. Runs on
// the caller's thread (a supervisor or a swap), blocking it for at most the probe's time limit plus
// one limit per candidate checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_proc/launch.h"

namespace nv {

inline constexpr uint32_t kMinNodeMajor = 22;

struct NodeLookupConfig {
  // Reads SHELL and HOME; the process's environment unless a test replaces it.
  std::function<std::optional<std::string>(const char* name)> env = process_env;
  // Looked at after the login shell and before the folders under HOME.
  std::vector<std::string> fixed_paths = {"/opt/homebrew/bin/node", "/usr/local/bin/node",
                                          "/opt/local/bin/node", "/usr/bin/node"};
  // How long the login shell, and each candidate's "--version", may take before its process group
  // is killed.
  std::chrono::milliseconds time_limit{5000};

  static std::optional<std::string> process_env(const char* name);
};

// One lookup with its remembered path. The process has one (find_node_and_command below); tests
// make their own.
class NodeLookup {
 public:
  explicit NodeLookup(NodeLookupConfig config = {});

  // The LaunchSpec: program the Node.js path; args the main script (invalid UTF-8 replaced),
  // "--port", "0", "--watch-parent", then extra_args; no env. Or a LaunchError with retry false and
  // the too-old or the not-found message.
  LaunchResult find_node_and_command(std::string_view main_script,
                                     const std::vector<std::string>& extra_args);

  std::optional<std::string> remembered_path() const;

 private:
  const NodeLookupConfig config_;
  mutable std::mutex mutex_;  // guards remembered_
  std::optional<std::string> remembered_;
};

// The process-wide lookup on the process's own environment.
LaunchResult find_node_and_command(std::string_view main_script,
                                   const std::vector<std::string>& extra_args);

// The `node` that the user's login shell ($SHELL -ilc) finds on its PATH, if any.
std::optional<std::string> probe_login_shell(const NodeLookupConfig& config);

// The path after the marker line of the probe's output, when it names something that exists.
std::optional<std::string> parse_node_marker(std::string_view text);

struct NvmEntry {
  std::vector<uint32_t> version;
  std::string node;  // <dir>/<entry>/bin/node, not checked here

  bool operator==(const NvmEntry&) const = default;
};

// The versions in an nvm folder, newest first.
std::vector<NvmEntry> list_nvm_versions(const std::string& dir);

// "v22.3.0" gives 22, 3, 0; pieces that are not numbers are skipped; "system" gives nothing.
std::vector<uint32_t> parse_node_version(std::string_view text);

// The two failure texts.
std::string node_too_old_message(std::string_view path, std::string_view version_text);
std::string node_not_found_message(const std::vector<std::string>& looked_in);

}  // namespace nv
