// Diagnostic lines on standard error: the bracketed tag, the message and a newline, written with a
// single write so that lines from many threads and processes never interleave. Any thread.
#pragma once

#include <string_view>

namespace nv {

// Tags as the programs print them, each with its trailing blank.
inline constexpr std::string_view kTagKeeper = "[keeper] ";
inline constexpr std::string_view kTagHandoff = "[keeper] handoff: ";
inline constexpr std::string_view kTagChildren = "[keeper] children: ";
inline constexpr std::string_view kTagAgentHost = "[agent-host] ";
inline constexpr std::string_view kTagWindow = "[window] ";
inline constexpr std::string_view kTagAlert = "[alert] ";
inline constexpr std::string_view kTagBadge = "[badge] ";

// Writes "<tag><message>\n" to fd 2 in one write (retried only for the unwritten rest).
void log_line(std::string_view tag, std::string_view message);

// The same to another descriptor (tests capture log output through a pipe).
void log_line_to(int fd, std::string_view tag, std::string_view message);

// For a loop that retries after a failure: the first failure of a run of them is logged, the
// others are not, until a success ends the run. One object per kind of failure, one thread.
class FailureBurst {
 public:
  // True for the first failure of a run.
  bool begins() {
    bool first = !in_burst_;
    in_burst_ = true;
    return first;
  }
  void end() { in_burst_ = false; }

 private:
  bool in_burst_ = false;
};

}  // namespace nv
