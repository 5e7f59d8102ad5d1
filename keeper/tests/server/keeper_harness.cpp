/*
 * Starts a keeper as a child process with a prepared argument list and environment, then observes
 * it from outside through its log, keeper.json, its Unix socket and /proc. Starting records the
 * child's pid and pidfd, and the waiting, liveness and clean-up code all work on these. The exit
 * status is kept once collected, since a child can be reaped only once. The waits poll against a
 * steady-clock deadline and, on a time-out, mostly return an error that carries the log. An
 * attached window holds its connection open, and closing it is how a test makes a window leave.
 */
#include "keeper_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "base/process.h"
#include "base/spawn.h"
#include "keeper/client.h"
#include "keeper/wire.h"
#include "support/test_paths.h"

extern char** environ;

namespace nv::test {

namespace fs = std::filesystem;

// The environment variable wins over the folder compiled in, so the same test binary can be
// pointed at another build.
std::string binary_dir() {
  const char* dir = ::getenv("NV_BINARY_DIR");
  return dir ? dir : NV_TEST_BINARY_DIR;
}

std::string keeper_program() {
  return binary_dir() + "/norvanta-keeper";
}
std::string test_keeper_program() {
  return binary_dir() + "/keeper/keeper-for-test";
}

// Prepares only the HOME side. The data folder is not made here, so a test that places files in it
// before the start creates it first.
KeeperRun::KeeperRun(std::string) {
  fs::create_directories(home() + "/.local/bin");
  fs::create_symlink(node22_program(), home() + "/.local/bin/node");
}

KeeperRun::~KeeperRun() {
  // Skipped when nothing was started (pid_ is still -1) or when the exit was already collected, as
  // the pid may then belong to another process.
  if (pid_ > 0 && running()) {
    (void)keeper_request(sock(), {{"op", "stop"}}, 2);
    if (!wait_exit(20s)) {
      // The host's pid is known only from keeper.json, so it is read before the keeper is killed.
      // The negative pid sends the signal to the whole process group of that id.
      auto text = read_file(data() + "/keeper.json");
      if (text) {
        auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_object() && json["host"]["pid"].is_number_unsigned()) {
          ::kill(-json["host"]["pid"].get<int>(), SIGKILL);
        }
      }
      (void)signal_process(pidfd_.get(), pid_, SIGKILL);
      (void)wait_exit(10s);
    }
  }
}

// The order is wrapper, program, data folder, host source, then the test's own arguments. With a
// wrapper, argv[0] is the wrapper, and pid_ is the keeper's only because prlimit replaces itself
// with the command it runs.
Result<void> KeeperRun::start(const KeeperOptions& options) {
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(options.program.empty() ? keeper_program() : options.program);
  if (options.data_dir_arg) {
    argv.push_back("--data-dir");
    argv.push_back(data());
  }
  if (!options.no_host_source) {
    argv.push_back("--host-source");
    argv.push_back(options.host_source ? *options.host_source : standin_host_dir());
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("QV_", 0) == 0 || entry.rfind("STANDIN_", 0) == 0 ||
        entry.rfind("HOME=", 0) == 0 || entry.rfind("SHELL=", 0) == 0 ||
        entry.rfind("NV_TEST_", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home());
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);

  // Append mode keeps the text of an earlier start in the same folder, so a log search covers each
  // start made by this object.
  UniqueFd log(
      ::open((root() + "/keeper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) return Error("cannot open the log file");
  SpawnOptions spawn;
  spawn.program = argv[0];
  spawn.argv = argv;
  spawn.env = env;
  // In a group of its own the keeper does not get signals meant for the test's group, such as an
  // interrupt from the terminal.
  spawn.group = ProcessGroup::kNewGroup;
  spawn.fds = {{1, log.get()}, {2, log.get()}};
  auto child = spawn_process(spawn);
  if (!child) return child.error();
  pid_ = child->pid;
  pidfd_ = std::move(child->pidfd);
  return {};
}

std::optional<int> KeeperRun::wait_exit(std::chrono::milliseconds timeout) {
  // A second wait on a reaped child would find nothing, so the first result is given again.
  if (exit_code_) return exit_code_;
  auto status = reap_within(pidfd_.get(), pid_, timeout);
  if (!status) return std::nullopt;
  // An ordinary exit keeps its code; an end by SIGKILL (9) gives 128 + 9 = 137.
  exit_code_ = status->code ? *status->code : 128 + status->signal.value_or(0);
  return exit_code_;
}

// A wait of zero length, which also reaps a keeper that has just ended and keeps its code for a
// later wait_exit.
bool KeeperRun::running() {
  return !wait_exit(0ms);
}

std::string KeeperRun::log() const {
  auto text = read_file(root() + "/keeper.log");
  return text ? *text : std::string();
}

size_t KeeperRun::count_in_log(const std::string& text) const {
  std::string all = log();
  size_t n = 0;
  // Stepping by one character also counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

Result<std::chrono::steady_clock::time_point> KeeperRun::wait_log(
    const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::steady_clock::time_point looked_without{};
  for (;;) {
    // The time is taken before the log is read, so text absent from that read was written later.
    // With looks at 0, 20 and 40 ms and the text first seen at 40, the result is the 20 ms
    // instant.
    auto looked = std::chrono::steady_clock::now();
    if (log().find(text) != std::string::npos) return looked_without;
    if (looked >= deadline) {
      return Error("the keeper log never said \"" + text + "\"; it holds:\n" + log());
    }
    looked_without = looked;
    std::this_thread::sleep_for(20ms);
  }
}

Result<nlohmann::json> KeeperRun::wait_keeper_json_state(const std::string& state,
                                                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto text = read_file(data() + "/keeper.json");
    if (text) {
      // Text that does not parse gives a discarded value rather than an exception, so a
      // half-written file just means another look.
      auto json = nlohmann::json::parse(*text, nullptr, false);
      if (json.is_object() && json["host"]["state"] == state) return json;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("keeper.json never showed the host " + state + "; log:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

Result<nlohmann::json> KeeperRun::request(const nlohmann::json& req) {
  return keeper_request(sock(), req, 5);
}

Result<nlohmann::json> KeeperRun::wait_ready_view(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto answer = request({{"op", "status"}});
    // A failed request is no error here: until the keeper listens on its socket, failures are
    // expected and retried.
    if (answer && (*answer)["view"]["status"]["state"] == "ready") return (*answer)["view"];
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("the host never became ready; log:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

Result<Window> Window::attach(const std::string& sock, nlohmann::json extra) {
  auto fd = connect_unix(sock);
  if (!fd) return fd.error();
  Window w;
  w.fd_ = std::move(*fd);
  nlohmann::json req = {{"op", "attach"}, {"protocol", 1}};
  // Extra fields are written last, so a test can also replace op or protocol.
  for (auto& [k, v] : extra.items()) req[k] = v;
  NV_TRY(write_all_fd(w.fd_.get(), req.dump() + "\n"));
  // The reader owns a duplicate, so the connection ends only when both descriptors are closed.
  // That is why close() drops the reader as well as fd_.
  w.lines_ = LineReader(NV_TRY(w.fd_.duplicate()));
  auto line = w.lines_.read_line(10s);
  if (!line) return line.error();
  w.reply_ = nlohmann::json::parse(*line, nullptr, false);
  // A missing "ok" reads as null and counts as a refusal, like false.
  if (!w.reply_.is_object() || w.reply_["ok"] != true) return Error("attach refused: " + *line);
  return w;
}

Result<nlohmann::json> Window::next_event(std::chrono::milliseconds timeout) {
  auto line = lines_.read_line(timeout);
  if (!line) return line.error();
  auto json = nlohmann::json::parse(*line, nullptr, false);
  if (json.is_discarded()) return Error("not JSON: " + *line);
  return json;
}

// Reads from the socket past the line reader and throws the bytes away, so events that arrive
// during this wait are lost to next_event.
bool Window::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    struct pollfd pfd {
      fd_.get(), POLLIN, 0
    };
    // A time-out or an interrupted poll goes round again, where the remaining time decides.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

// With shut_write false the sending side stays open, so the exchange can finish only if the keeper
// itself decides to close.
Result<std::string> raw_exchange(const std::string& sock, const std::string& bytes, bool shut_write,
                                 std::chrono::milliseconds timeout) {
  auto fd = connect_unix(sock);
  if (!fd) return fd.error();
  NV_TRY(write_all_fd(fd->get(), bytes));
  if (shut_write) ::shutdown(fd->get(), SHUT_WR);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Error("the keeper kept the connection open; got: " + out);
    struct pollfd pfd {
      fd->get(), POLLIN, 0
    };
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd->get(), chunk, sizeof chunk, 0);
    // A reset ends the exchange like an orderly close; what came before it is still returned.
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  std::error_code ec;
  // The error code keeps a vanished process from throwing: the list is then empty. A descriptor
  // closed during the walk gets an empty target.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    auto target = fs::read_symlink(entry.path(), ec2);
    out.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  return out;
}

namespace {
// The kernel ends each entry with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are
// kept. An unreadable file gives an empty list.
std::vector<std::string> nul_separated(const std::string& path) {
  auto text = read_file(path);
  std::vector<std::string> out;
  if (!text) return out;
  std::string cur;
  for (char c : *text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
}  // namespace

std::vector<std::string> process_cmdline(pid_t pid) {
  return nul_separated("/proc/" + std::to_string(pid) + "/cmdline");
}
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Signal 0 only tests for existence. A process that has ended still exists until its parent
  // reaps it, so this also waits for the reaping.
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> process_environ(pid_t pid) {
  return nul_separated("/proc/" + std::to_string(pid) + "/environ");
}

}  // namespace nv::test
