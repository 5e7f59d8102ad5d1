// Where the agent host runs and who starts what: the facts gathered from the environment and the
// installation (`LaunchFacts`), the pure decision on them (`decide_launch_plan`) and the gathering
// itself (`plan_host_launch`). The decision reads nothing but its argument, so every combination
// is testable without a process, a file or a variable. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nv {

// A variable that is absent, present but empty after trimming, or present with text.
enum class EnvPresence : uint8_t { kUnset, kBlank, kSet };

struct LaunchFacts {
  bool keeper_entry = false;  // started with "--keeper"
  bool use_keeper = false;    // QV_USE_KEEPER is exactly "1"
  bool in_process = false;    // QV_KEEPER_IN_PROCESS is present, whatever its value
  EnvPresence host_cmd = EnvPresence::kUnset;            // QV_HOST_CMD
  EnvPresence keeper_host_source = EnvPresence::kUnset;  // QV_KEEPER_HOST_SOURCE
  bool installed_host = false;         // main.mjs exists in the installed host folder
  bool keeper_answers = false;         // filled in by the keeper link
  bool keeper_program_beside = false;  // filled in by the keeper entry and the keeper link

  bool operator==(const LaunchFacts&) const = default;
};

// The plan's kinds; the numbers are the ones the plan is known by.
enum class PlanKind : uint8_t {
  kDirect = 2,           // the window program runs the host itself
  kAttach = 3,           // attach to the keeper that answers
  kReplaceProcess = 5,   // keeper entry only: become the separate keeper program
  kStartKeeperCopy = 6,  // start a keeper from a copy of the separate keeper program
  kStartOwnExe = 7,      // start the window program's own executable with "--keeper"
  kKeeperInProcess = 0,  // keeper entry only: run the keeper in this process
};

// Which host the plan means (not meaningful for the keeper entry).
enum class HostChoice : uint8_t {
  kHostCmd = 0,           // the words of QV_HOST_CMD
  kInstalled = 1,         // the installed host folder
  kKeeperHostSource = 2,  // the folder named by QV_KEEPER_HOST_SOURCE
  kNone = 3,              // a development run from the source tree
};

struct LaunchPlan {
  PlanKind kind = PlanKind::kDirect;
  HostChoice host_choice = HostChoice::kNone;
  bool no_installed_host = true;

  bool operator==(const LaunchPlan&) const = default;
};

LaunchPlan decide_launch_plan(const LaunchFacts& facts);

// Reads an environment variable; the process's own environment unless a test replaces it.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The application facts from the environment: QV_HOST_CMD, QV_USE_KEEPER, QV_KEEPER_HOST_SOURCE
// and QV_KEEPER_IN_PROCESS. keeper_entry, keeper_answers and keeper_program_beside stay false.
LaunchFacts launch_facts_from_env(const EnvLookup& env, bool installed_host);

// The installed host folder inside a resource folder, and whether it holds main.mjs (any kind of
// file, links followed).
std::string installed_host_folder(const std::string& resource_dir);
bool host_folder_has_main(const std::string& host_dir);

struct HostLaunch {
  std::optional<std::string> installed_host_dir;  // present only when the folder holds main.mjs
  LaunchPlan plan;
  LaunchFacts facts;
};

// The decision for the application from its resource folder (none for a development build) and
// the environment.
HostLaunch plan_host_launch(const std::optional<std::string>& resource_dir,
                            const EnvLookup& env = process_env);

// Whether a file norvanta-keeper sits in the executable's folder and is not the executable itself
// (by path, and by file identity: a link or copy of this program under that name would otherwise
// replace the process with itself again and again).
bool sibling_keeper_exists(const std::string& exe_path);

}  // namespace nv
