/*
 * Decides how the window program gets its agent host, from environment variables and file checks.
 * plan_host_launch looks for the installed folder, gathers the facts through the lookup and passes
 * them to decide_launch_plan, where the first rule that fits wins. Facts gathered this way leave
 * keeper_answers and keeper_program_beside false, so a keeper plan made from them is kStartOwnExe
 * until those two are filled in and the decision is made again.
 */
#include "lib/launch_plan.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/utf8.h"
#include "keeper/args.h"
#include "keeper/source.h"

namespace nv {
namespace {

// Unset when absent or not valid UTF-8, blank when only white space.
EnvPresence host_cmd_presence(const std::optional<std::string>& value) {
  if (!value || !utf8_valid(*value)) return EnvPresence::kUnset;
  return trim_unicode_space(*value).empty() ? EnvPresence::kBlank : EnvPresence::kSet;
}

// Unlike QV_HOST_CMD, a value that is not valid UTF-8 counts as blank here.
EnvPresence keeper_host_source_presence(const std::optional<std::string>& value) {
  if (!value) return EnvPresence::kUnset;
  if (!utf8_valid(*value) || trim_unicode_space(*value).empty()) return EnvPresence::kBlank;
  return EnvPresence::kSet;
}

}  // namespace

// The order of the rules is their precedence: the keeper entry, then QV_HOST_CMD, then
// QV_USE_KEEPER. For example, use_keeper true, host_cmd unset, keeper_host_source set, no keeper
// answering and a keeper program beside give kStartKeeperCopy with kKeeperHostSource.
LaunchPlan decide_launch_plan(const LaunchFacts& facts) {
  LaunchPlan plan;
  plan.no_installed_host = !facts.installed_host;
  HostChoice installed_or_none = facts.installed_host ? HostChoice::kInstalled : HostChoice::kNone;

  if (facts.keeper_entry) {
    plan.kind = !facts.in_process && facts.keeper_program_beside ? PlanKind::kReplaceProcess
                                                                 : PlanKind::kKeeperInProcess;
    plan.host_choice = installed_or_none;
    return plan;
  }
  if (facts.host_cmd == EnvPresence::kSet) {
    plan.kind = PlanKind::kDirect;
    plan.host_choice = HostChoice::kHostCmd;
    return plan;
  }
  // A blank QV_HOST_CMD turns the keeper off even when QV_USE_KEEPER is "1", which is why blank
  // and unset are kept apart.
  if (facts.host_cmd == EnvPresence::kBlank || !facts.use_keeper) {
    plan.kind = PlanKind::kDirect;
    plan.host_choice = installed_or_none;
    return plan;
  }
  plan.host_choice = facts.keeper_host_source == EnvPresence::kSet ? HostChoice::kKeeperHostSource
                                                                   : installed_or_none;
  // An answering keeper comes first, so neither way of starting another one is chosen while one is
  // there.
  if (facts.keeper_answers) {
    plan.kind = PlanKind::kAttach;
  } else if (facts.keeper_program_beside) {
    plan.kind = PlanKind::kStartKeeperCopy;
  } else {
    plan.kind = PlanKind::kStartOwnExe;
  }
  return plan;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because the buffer getenv returns can change with a later change to the
  // environment.
  return std::string(value);
}

LaunchFacts launch_facts_from_env(const EnvLookup& env, bool installed_host) {
  LaunchFacts facts;
  facts.host_cmd = host_cmd_presence(env("QV_HOST_CMD"));
  auto use_keeper = env("QV_USE_KEEPER");
  facts.use_keeper = use_keeper && *use_keeper == "1";
  facts.keeper_host_source = keeper_host_source_presence(env("QV_KEEPER_HOST_SOURCE"));
  facts.in_process = env("QV_KEEPER_IN_PROCESS").has_value();
  facts.installed_host = installed_host;
  return facts;
}

std::string installed_host_folder(const std::string& resource_dir) {
  return resource_dir + "/resources/host";
}

bool host_folder_has_main(const std::string& host_dir) {
  struct stat st;
  // Any stat failure counts as no installed host, not just a missing file.
  return ::stat((host_dir + "/main.mjs").c_str(), &st) == 0;
}

HostLaunch plan_host_launch(const std::optional<std::string>& resource_dir, const EnvLookup& env) {
  HostLaunch out;
  bool installed = false;
  if (resource_dir) {
    std::string dir = installed_host_folder(*resource_dir);
    if (host_folder_has_main(dir)) {
      installed = true;
      out.installed_host_dir = std::move(dir);
    }
  }
  out.facts = launch_facts_from_env(env, installed);
  out.plan = decide_launch_plan(out.facts);
  return out;
}

namespace {

std::string folder_of(const std::string& path) {
  // A bare name such as "app" has an empty parent and gives ".", while "/opt/x/app" gives
  // "/opt/x".
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

bool sibling_keeper_exists(const std::string& exe_path) {
  std::string candidate = keeper_program_path(folder_of(exe_path));
  struct stat sibling;
  if (::stat(candidate.c_str(), &sibling) != 0) return false;
  if (same_path(candidate, exe_path)) return false;
  struct stat self;
  // Catches a hard link or symbolic link whose path differs: both names then share device and
  // inode. If the executable itself cannot be examined, the path comparison above decides alone.
  if (::stat(exe_path.c_str(), &self) == 0 && self.st_dev == sibling.st_dev &&
      self.st_ino == sibling.st_ino) {
    return false;
  }
  return true;
}

}  // namespace nv
