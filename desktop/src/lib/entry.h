// The process entry of `norvanta`. With an argument "--keeper" after the program name the process
// is a keeper: it replaces itself with the separate keeper program beside its executable when
// there is one (and QV_KEEPER_IN_PROCESS is not set), else runs the keeper service in this process
// and exits with its code. Otherwise it runs the application. Main thread, before any other thread
// of the program exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nv {

// Never returns.
[[noreturn]] void desktop_main(int argc, char** argv);

// Whether an argument after the program name is exactly "--keeper".
bool wants_keeper_role(const std::vector<std::string>& args);

// Runs the keeper for the whole argument list (program name first) and returns its exit code;
// does not return when the process is replaced by the separate keeper program.
int32_t run_keeper_in_process(const std::vector<std::string>& args);

// The value after the first "--take-over-fd": a 32-bit signed decimal with an optional sign.
std::optional<int32_t> take_over_fd_value(const std::vector<std::string>& args);

// Clears close-on-exec on that descriptor so that it survives the replacement; a value that does
// not parse or a descriptor that is not open changes nothing.
void make_take_over_fd_inheritable(const std::vector<std::string>& args);

}  // namespace nv
