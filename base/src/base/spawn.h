// The one way the programs start a child process. Everything the child needs (argv, environment,
// the exec candidates of a PATH search, the descriptor plan) is built before fork; the child runs
// only async-signal-safe calls, resets every signal disposition and its mask, keeps exactly the
// planned descriptors, and reports an exec failure through a close-on-exec pipe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

enum class ProcessGroup {
  kInherit,     // stays in the parent's process group
  kNewGroup,    // setpgid(0, 0): leads a group of its own
  kNewSession,  // setsid(): leads a new session and group
};

struct SpawnOptions {
  // The program: a path with a slash is run as is; a bare name is searched in search_path (or, when
  // that is unset, in the PATH of env, else the parent's PATH).
  std::string program;
  // argv[0] included. Empty means {program}.
  std::vector<std::string> argv;
  // "KEY=VALUE" entries; nullopt inherits the parent's environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> search_path;
  std::optional<std::string> cwd;
  ProcessGroup group = ProcessGroup::kNewGroup;
  // Child descriptor number -> parent descriptor (borrowed). Descriptors 0-2 that are not mapped
  // are opened on /dev/null; every other descriptor is closed in the child.
  std::vector<std::pair<int, int>> fds;
  // After the descriptor plan, make this child descriptor the controlling terminal (needs
  // kNewSession).
  int controlling_tty = -1;
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd pidfd;  // close-on-exec; invalid only when the kernel refused pidfd_open
};

// Starts the child; fails with the exec error of the child ("<description> (os error N)"), or the
// fork or set-up error, in which case no child is left behind.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

// The candidates a bare program name resolves to for a PATH value, in order.
std::vector<std::string> exec_candidates(const std::string& program, const std::string& path);

}  // namespace nv
