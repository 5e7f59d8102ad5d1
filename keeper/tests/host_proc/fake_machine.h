// A fake machine for the Node.js lookup: a temporary HOME, fake node scripts that log every run,
// fake login shells, and the injected environment and fixed places that make a lookup see only
// them.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "host_proc/node_lookup.h"
#include "support.h"

namespace nv::test {

// Placed by the project's set-up.
inline std::string real_node22() {
  return NV_NODE22;
}

// A fake machine: a temporary HOME, fake nodes that log every run, fake login shells.
class FakeMachine {
 public:
  FakeMachine() { std::filesystem::create_directories(dir_ / "home"); }

  std::string home() const { return dir_ / "home"; }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  // A node that answers "--version" with `version` (nothing when empty) and logs its runs.
  std::string node(const std::string& rel, const std::string& version) {
    std::string p = dir_ / rel;
    std::string answer = version.empty() ? ":" : "printf '%s\\n' '" + version + "'";
    write_file(p, "#!/bin/sh\necho \"$0 $*\" >> " + (dir_ / "runs.log") + "\n" + answer + "\n",
               0755);
    return p;
  }

  // A login shell whose body runs after it has counted itself.
  std::string shell(const std::string& body) {
    std::string p = dir_ / "shell.sh";
    write_file(p, "#!/bin/sh\necho run >> " + (dir_ / "shell-runs") + "\n" + body + "\n", 0755);
    env_["SHELL"] = p;
    return p;
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_ / "runs.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int shell_runs() const {
    std::string t = read_text(dir_ / "shell-runs");
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }

  void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = value; }
  void use_home() { env_["HOME"] = home(); }

  NodeLookupConfig config(std::vector<std::string> fixed = {},
                          std::chrono::milliseconds limit = 20s) const {
    NodeLookupConfig c;
    auto env = env_;
    c.env = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : it->second;
    };
    c.fixed_paths = std::move(fixed);
    c.time_limit = limit;
    return c;
  }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

inline std::string taken(const LaunchResult& r) {
  if (auto* launch_spec = std::get_if<LaunchSpec>(&r)) return launch_spec->program;
  return "error: " + std::get<LaunchError>(r).message;
}

inline std::string error_of(const LaunchResult& r) {
  if (auto* e = std::get_if<LaunchError>(&r)) {
    EXPECT_FALSE(e->retry);
    return e->message;
  }
  return "taken: " + std::get<LaunchSpec>(r).program;
}

// The limit the fast tests give every probe. The same limit also bounds the probes that answer
// (a fake node is a shell script), so it is one that only a probe that hangs reaches, even on a
// machine busy with other work.
inline constexpr std::chrono::milliseconds kProbeLimit = 2s;

// The pid a hanging probe wrote as its first line. Empty when the probe was ended before it ran a
// line, which means the limit was too short for this machine rather than a fault of the lookup.
inline std::optional<pid_t> probe_pid(const std::string& file) {
  std::string text = read_text(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(text));
}

// A probe that hangs is ended after the limit with its whole group, a child that ignores SIGTERM
// included, and the search goes on.
inline void check_hanging_shell(std::chrono::milliseconds limit) {
  FakeMachine m;
  std::string node = m.node("f/node", "v22.0.0");
  m.shell("echo $$ > " + m.path("shell.pid") + "\n(trap '' TERM; exec sleep 60) &\nsleep 60");
  NodeLookup lookup(m.config({node}, limit));
  auto started = Clock::now();
  EXPECT_EQ(taken(lookup.find_node_and_command("/m", {})), node);
  EXPECT_GE(Clock::now() - started, limit);
  auto pid = probe_pid(m.path("shell.pid"));
  ASSERT_TRUE(pid.has_value()) << "the shell was ended before it wrote its pid";
  pid_t shell = *pid;
  EXPECT_TRUE(process_ended(shell));
  EXPECT_TRUE(eventually([&] { return live_group_members(shell).empty(); }, 30s))
      << "something of the shell is still running";
}

}  // namespace nv::test
