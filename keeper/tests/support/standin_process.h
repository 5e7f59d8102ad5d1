// Runs the stand-in agent host (tools/agent-host) under the real Node.js 22 as a test child: its
// own process group, standard input and output piped, standard error piped or inherited, the
// test's environment without QV_ and STANDIN_ variables plus the ones asked for. Output is read
// line by line with deadlines. The destructor kills the whole group and reaps the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace nv {

// Reads lines from a pipe with deadlines; one thread at a time.
class LineReader {
 public:
  LineReader() = default;
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its "\n". At the end of the stream an unterminated rest is given once
  // as a last line; after that the error is "end of output".
  Result<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything still to come, up to the end of the stream.
  Result<std::string> read_to_end(std::chrono::milliseconds timeout);
  // Reads lines until one contains text, and gives that line.
  Result<std::string> wait_for_line_containing(std::string_view text,
                                               std::chrono::milliseconds timeout);
  bool at_end() const { return eof_ && buf_.empty(); }

 private:
  Result<bool> fill(std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
};

// What a ready line announces.
struct StandinReady {
  uint16_t port = 0;
  std::string token;
};

// {"ready":true,"port":P,"token":T} as the stand-in prints it; nothing for any other line.
std::optional<StandinReady> parse_standin_ready(std::string_view line);

struct StandinOptions {
  // Arguments after main.mjs.
  std::vector<std::string> args{"--port", "0"};
  // Added to the test's environment (from which QV_ and STANDIN_ variables are removed).
  std::vector<std::pair<std::string, std::string>> env;
  // false: standard input is /dev/null.
  bool pipe_stdin = true;
  // true: standard error is piped and read through err(); false: it goes to the test's.
  bool capture_stderr = false;
  // Another program and script, for tests that run a copy of the host folder. Empty: the real
  // Node.js 22 and tools/agent-host/main.mjs.
  std::string program;
  std::string script;
};

class StandinProcess {
 public:
  static Result<StandinProcess> start(StandinOptions options);

  StandinProcess(StandinProcess&& other) noexcept;
  StandinProcess& operator=(StandinProcess&& other) noexcept;
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  ~StandinProcess();

  pid_t pid() const { return pid_; }
  LineReader& out() { return out_; }
  LineReader& err() { return err_; }

  // Reads standard output up to the ready line; lines before it are kept in skipped().
  Result<StandinReady> read_ready(std::chrono::milliseconds timeout);
  const std::vector<std::string>& skipped() const { return skipped_; }

  Result<void> write_stdin(std::string_view bytes);
  void close_stdin() { stdin_.reset(); }

  // The exit status once the host has ended, within the timeout.
  std::optional<WaitStatus> wait_exit(std::chrono::milliseconds timeout);
  // SIGKILL to the host's group (which outlives a leader that has already exited), then reap.
  void kill();

 private:
  StandinProcess() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  LineReader out_;
  LineReader err_;
  std::vector<std::string> skipped_;
  std::optional<WaitStatus> exit_status_;
};

}  // namespace nv
