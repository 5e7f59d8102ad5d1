// Runs a real keeper program for a test: a private folder under /tmp with a data folder and a
// HOME whose ~/.local/bin/node is the project's Node.js 22 (where the Node.js lookup looks), the
// stand-in agent host as the build's host folder, standard error captured in a file. The
// destructor stops the keeper and kills whatever of it and its host is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace nv::test {

using namespace std::chrono_literals;

std::string keeper_program();       // the real norvanta-keeper
std::string test_keeper_program();  // the same service with injectable timings

using TempFolder = TempDir;

struct KeeperOptions {
  std::string program;            // empty: keeper_program()
  std::vector<std::string> args;  // after the program name; --data-dir is added unless given
  bool data_dir_arg = true;
  std::vector<std::pair<std::string, std::string>> env;  // added to the prepared environment
  std::optional<std::string> host_source;  // --host-source; empty optional: the stand-in host
  bool no_host_source = false;
  std::vector<std::string> wrapper;  // e.g. {"prlimit", "--nofile=5", "--"}
};

class KeeperRun {
 public:
  explicit KeeperRun(std::string name = "k");
  ~KeeperRun();
  KeeperRun(const KeeperRun&) = delete;
  KeeperRun& operator=(const KeeperRun&) = delete;

  Result<void> start(const KeeperOptions& options = {});

  const std::string& root() const { return tmp_.path(); }
  std::string data() const { return root() + "/data"; }
  std::string home() const { return root() + "/home"; }
  std::string sock() const { return data() + "/keeper.sock"; }
  pid_t pid() const { return pid_; }

  // The exit code once the keeper has ended within the timeout (a signal gives 128 + N).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  std::string log() const;
  // Waits until the log holds text; fails naming what it waited for. Gives the last instant the
  // log was read without the text (the clock's start when the first read had it): the keeper
  // wrote the text after then, which a test timing the keeper's waits from that line needs, as
  // the moment the text is seen comes up to a poll late.
  Result<std::chrono::steady_clock::time_point> wait_log(const std::string& text,
                                                         std::chrono::milliseconds timeout = 20s);
  size_t count_in_log(const std::string& text) const;

  // keeper.json parsed, once its host state is `state`.
  Result<nlohmann::json> wait_keeper_json_state(const std::string& state,
                                                std::chrono::milliseconds timeout = 20s);

  // One request with the keeper client (5 s time-outs).
  Result<nlohmann::json> request(const nlohmann::json& request);
  // The status view once the host is ready.
  // Node's start on a loaded machine can take tens of seconds; only a host that never starts
  // reaches the limit.
  Result<nlohmann::json> wait_ready_view(std::chrono::milliseconds timeout = 90s);

 private:
  TempFolder tmp_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> exit_code_;
};

// An attached window: the "attach" reply, then the pushed status events.
class Window {
 public:
  static Result<Window> attach(const std::string& sock,
                               nlohmann::json extra = nlohmann::json::object());
  const nlohmann::json& reply() const { return reply_; }
  // The next pushed line, parsed.
  Result<nlohmann::json> next_event(std::chrono::milliseconds timeout = 10s);
  // Events until one satisfies pred; returns it.
  template <typename Pred>
  Result<nlohmann::json> event_where(Pred pred, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return Error("no status event matched in time");
      auto ev = next_event(left);
      if (!ev) return ev;
      if (pred(*ev)) return ev;
    }
  }
  // Whether the keeper ends the connection within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout);
  void close() {
    lines_ = LineReader();
    fd_.reset();
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  LineReader lines_;  // on a duplicate of fd_
  nlohmann::json reply_;
};

// Sends raw bytes on a new keeper.sock connection, shuts the sending side when asked, and gives
// whatever comes back until the keeper closes (or the timeout).
Result<std::string> raw_exchange(const std::string& sock, const std::string& bytes,
                                 bool shut_write = true, std::chrono::milliseconds timeout = 10s);

// The targets of /proc/<pid>/fd, by descriptor number.
std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid);
std::vector<std::string> process_cmdline(pid_t pid);
std::vector<std::string> process_environ(pid_t pid);

// Whether the process is gone (kill(pid, 0) fails) within the timeout.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace nv::test
