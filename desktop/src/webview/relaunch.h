// Starting the program again after it exits: the executable and arguments are recorded when the
// application is created, because an update may replace the file by then. Main thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nv::webview {

struct RelaunchCommand {
  std::string program;            // the AppImage file when running from one, else the executable
  std::vector<std::string> argv;  // argv[0] = program, then the original arguments
};

// The command for this process, from /proc/self/exe, /proc/self/cmdline and APPIMAGE.
Result<RelaunchCommand> current_relaunch_command();

// Starts the command without waiting for it; the child keeps only descriptors 0-2.
Result<void> relaunch(const RelaunchCommand& command);

}  // namespace nv::webview
