/*
 * Rebuilds this process's command line from /proc and spawns it again later. The recorded program
 * path also replaces the original argv[0], so the two always agree.
 */
#include "webview/relaunch.h"

#include <unistd.h>

#include <cstdlib>

#include "base/io.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "webview/rasteriser.h"

namespace nv::webview {

Result<RelaunchCommand> current_relaunch_command() {
  RelaunchCommand cmd;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return last_os_error("/proc/self/exe");
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
  // treated as too long.
  if (static_cast<size_t>(n) >= sizeof buf) return Error("/proc/self/exe: path too long");
  cmd.program.assign(buf, static_cast<size_t>(n));
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) cmd.program = appimage;

  auto text = NV_TRY(read_file("/proc/self/cmdline"));
  cmd.argv.push_back(cmd.program);
  size_t start = 0;
  bool first = true;
  // Each argument ends in a NUL. For "app\0-v\0" the NUL at 3 ends the skipped first argument and
  // sets start to 4; the one at 6 adds "-v". Empty arguments are kept.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    if (!first) cmd.argv.push_back(text.substr(start, i - start));
    first = false;
    start = i + 1;
  }
  return cmd;
}

Result<void> relaunch(const RelaunchCommand& command) {
  SpawnOptions opts;
  opts.program = command.program;
  opts.argv = command.argv;
  opts.group = ProcessGroup::kInherit;
  opts.fds = {{1, 1}, {2, 2}};
  // The new window makes its own choice of rasteriser, as this one did.
  if (rasteriser_chosen_here()) opts.env = environment_without_choice();
  NV_TRY(spawn_process(opts));
  return ok_result();
}

}  // namespace nv::webview
