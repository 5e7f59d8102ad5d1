/*
 * Decides from the argument list whether the process acts as a keeper or runs the application. For
 * a keeper it gathers the launch facts and, when the plan asks for it, replaces the process image
 * with the program beside the executable. A successful replacement does not come back, so the code
 * after it is the fallback that runs the keeper here.
 */
#include "lib/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/decimal.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/process.h"
#include "keeper/args.h"
#include "keeper/service/startup.h"
#include "keeper/source.h"
#include "lib/launch_plan.h"
#include "lib/run_app.h"
#include "plugin_ops/resource_dir.h"

namespace nv {
namespace {

namespace fs = std::filesystem;

// "/opt/app/norvanta" gives "/opt/app"; a bare "norvanta" has an empty parent and gives ".", so a
// path built on the result stays relative to the current folder.
std::string folder_of(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Replaces the process image with the keeper program; returns the error when that fails.
std::string exec_keeper_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back(program);
  // The first entry is dropped because the new program's path takes its place; args must therefore
  // hold at least the program name.
  argv.insert(argv.end(), args.begin() + 1, args.end());
  // execv takes C strings, so a NUL inside an argument would silently cut it short there.
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return "an argument contains a NUL byte";
  }
  // The pointers lead into the strings of argv, which must not change from here on; execv needs
  // the null pointer at the end.
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  ::execv(program.c_str(), ptrs.data());
  // Reached only when execv failed, as it does not return on success.
  return os_error_text(errno);
}

}  // namespace

bool wants_keeper_role(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--keeper") return true;
  }
  return false;
}

// Only the first occurrence counts: "--take-over-fd 7" gives 7, while the option as the last
// argument, or one whose value does not parse, gives nothing without trying a later one.
std::optional<int32_t> take_over_fd_value(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--take-over-fd") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return parse_decimal<int32_t>(args[i + 1]);
  }
  return std::nullopt;
}

void make_take_over_fd_inheritable(const std::vector<std::string>& args) {
  auto fd = take_over_fd_value(args);
  if (!fd) return;
  int flags = ::fcntl(*fd, F_GETFD);
  if (flags == -1) return;
  (void)::fcntl(*fd, F_SETFD, flags & ~FD_CLOEXEC);
}

int32_t run_keeper_in_process(const std::vector<std::string>& args) {
  // Nothing the keeper starts may see the variable; no other thread exists yet.
  bool in_process = std::getenv("QV_KEEPER_IN_PROCESS") != nullptr;
  ::unsetenv("QV_KEEPER_IN_PROCESS");

  // With no executable path there is no folder to look in, so the keeper runs in this process.
  if (auto exe = current_executable_path()) {
    LaunchFacts facts;
    facts.keeper_entry = true;
    facts.in_process = in_process;
    facts.keeper_program_beside = sibling_keeper_exists(*exe);
    if (decide_launch_plan(facts).kind == PlanKind::kReplaceProcess) {
      std::string program = keeper_program_path(folder_of(*exe));
      // Must come before the exec, which closes every descriptor still marked close-on-exec.
      make_take_over_fd_inheritable(args);
      std::string error = exec_keeper_program(program, args);
      std::string line = "[keeper] could not start " + program + " (" + error +
                         "); running the keeper in " + *exe + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  return run_keeper(args);
}

void desktop_main(int argc, char** argv) {
  ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);
  if (wants_keeper_role(args)) {
    int32_t code = run_keeper_in_process(args);
    std::fflush(nullptr);
    std::exit(code);
  }
  run_app();
}

}  // namespace nv
