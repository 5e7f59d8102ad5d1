/*
 * Picks the Node.js binary and turns it into a LaunchSpec. A lookup returns the remembered path if
 * there is one; otherwise it asks the login shell, adds the fixed and HOME candidates that exist,
 * and runs them in turn with "--version" until one is taken. Both kinds of probe follow one
 * pattern: spawn in a separate process group, drain the pipes up to a deadline, then reap or kill.
 * The mutex covers only the remembered path, so concurrent first lookups may each probe, yet they
 * return the path stored first.
 */
#include "host_proc/node_lookup.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/decimal.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/syscall.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "host_proc/process.h"

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;

// Must stay identical to the text echoed by kProbeCommand: parse_node_marker finds the answer by
// this prefix among whatever else the shell's startup files print.
constexpr std::string_view kMarker = "__QV_NODE__:";
// `command` bypasses a shell function named echo, while the inner `command -v node` uses the PATH
// that the startup files set up. With no node found, the line is the bare marker.
constexpr const char* kProbeCommand = "command -p echo \"__QV_NODE__:$(command -v node)\"";
constexpr std::string_view kLoginShellPath = "login shell PATH";
constexpr std::string_view kPackageManager = "your distribution's package manager";
constexpr std::string_view kPackageManagerExample =
    "your distribution's package manager (for example, `apt install nodejs`)";
constexpr std::string_view kDownloadPage = "https://nodejs.org/en/download";
// What a probe keeps of a program's output; the rest is read and dropped.
constexpr size_t kCaptureCap = 64 * 1024;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads the given pipes until every one has ended or the deadline passes; what the first pipe
// gives is kept. False when the deadline passed first.
bool wait_probe_output(std::vector<UniqueFd*> pipes, Clock::time_point deadline,
                       std::string* first) {
  char chunk[8192];
  for (;;) {
    // Rebuilt on each pass, because a pipe that has ended is reset below and must no longer be
    // polled.
    std::vector<pollfd> polls;
    for (UniqueFd* p : pipes) {
      if (p->valid()) polls.push_back({p->get(), POLLIN, 0});
    }
    if (polls.empty()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // The cast rounds down, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead of
    // spinning on a zero timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int r = ::poll(polls.data(), polls.size(), static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    for (const pollfd& p : polls) {
      if (p.revents == 0) continue;
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool is_first = p.fd == pipes[0]->get();
      if (n <= 0) {
        for (UniqueFd* q : pipes) {
          if (q->get() == p.fd) q->reset();
        }
        continue;
      }
      // The size is tested before appending, so the kept text can pass the cap by almost one
      // chunk: 65535 bytes held plus 8192 read makes 73727. Later output is still read, as a full
      // pipe would block the program.
      if (is_first && first->size() < kCaptureCap) first->append(chunk, static_cast<size_t>(n));
    }
  }
}

// Ends a probe that ran out of time together with everything it started in its group, and reaps
// it, so that nothing of it outlives the lookup.
void kill_probe(const SpawnedProcess& child) {
  // SIGKILL follows SIGTERM at once, with no grace period. The reap comes last because an unreaped
  // child keeps its pid, so the signals cannot reach a process that has reused the number.
  terminate_process_group(child.pid);
  (void)signal_process(child.pidfd.get(), child.pid, SIGKILL);
  (void)signal_process_group(child.pid, SIGKILL);
  (void)reap(child.pid);
}

// Waits for a probe whose output has ended; one that lingers past the deadline is killed.
void finish_probe(const SpawnedProcess& child, Clock::time_point deadline) {
  // Closed output does not mean that the process has exited, hence this separate wait. The
  // remainder may be negative by now and is clamped to 0 below.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!reap_within(child.pidfd.get(), child.pid, std::max(left, std::chrono::milliseconds(0)))) {
    kill_probe(child);
  }
}

// kTooOld is kept apart from kRejected because it alone leads to the message naming the path and
// version found.
enum class Verdict { kTaken, kTooOld, kRejected };

struct Check {
  Verdict verdict;
  std::string version_text;
};

// Runs the candidate with "--version". A major version below the minimum is too old; a candidate
// that cannot be started or does not answer within the limit is not usable either; anything else
// (no number in its answer included) is taken.
Check check_candidate(const std::string& candidate, std::chrono::milliseconds limit) {
  auto out = make_pipe();
  // Standard error gets its own pipe so that warnings cannot mix into the version text; it is
  // drained but not kept.
  auto err = make_pipe();
  if (!out || !err) return {Verdict::kRejected, {}};
  SpawnOptions options;
  options.program = candidate;
  options.argv = {candidate, "--version"};
  options.group = ProcessGroup::kNewGroup;
  options.fds = {{1, out->write.get()}, {2, err->write.get()}};
  auto deadline = Clock::now() + limit;
  auto child = spawn_process(options);
  // The parent's copies of the write ends have to go, or the pipes would never reach their end and
  // the probe would run into its deadline.
  out->write.reset();
  err->write.reset();
  if (!child) return {Verdict::kRejected, {}};
  std::string text;
  if (!wait_probe_output({&out->read, &err->read}, deadline, &text)) {
    kill_probe(*child);
    return {Verdict::kRejected, {}};
  }
  finish_probe(*child, deadline);
  std::string version_text(trim_unicode_space(utf8_lossy(text)));
  std::vector<uint32_t> numbers = parse_node_version(version_text);
  // Only the major number counts: "v18.19.0" parses to 18, 19, 0 and 18 < 22 is too old, while
  // "v22.3.0" passes. The empty test comes first because numbers[0] needs an element.
  if (!numbers.empty() && numbers[0] < kMinNodeMajor) return {Verdict::kTooOld, version_text};
  return {Verdict::kTaken, version_text};
}

// The candidates of the fixed places and under HOME, in the order they are tried.
std::vector<std::string> candidate_paths(const NodeLookupConfig& config) {
  std::vector<std::string> out = config.fixed_paths;
  auto home = config.env("HOME");
  // An empty HOME would give paths at the filesystem root, such as /.volta/bin/node, so it is
  // treated like a missing one.
  if (home && !home->empty() && utf8_valid(*home)) {
    const std::string& h = *home;
    out.push_back(h + "/.volta/bin/node");
    out.push_back(h + "/.local/share/mise/shims/node");
    out.push_back(h + "/.asdf/shims/node");
    out.push_back(h + "/.local/bin/node");
    for (auto& entry : list_nvm_versions(h + "/.nvm/versions/node")) out.push_back(entry.node);
  }
  return out;
}

LaunchSpec node_spec(const std::string& node, std::string_view main_script,
                     const std::vector<std::string>& extra_args) {
  LaunchSpec launch_spec;
  launch_spec.program = node;
  launch_spec.args = {utf8_lossy(main_script), "--port", "0", "--watch-parent"};
  launch_spec.args.insert(launch_spec.args.end(), extra_args.begin(), extra_args.end());
  return launch_spec;
}

}  // namespace

std::optional<std::string> NodeLookupConfig::process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

NodeLookup::NodeLookup(NodeLookupConfig config) : config_(std::move(config)) {}

std::optional<std::string> NodeLookup::remembered_path() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

LaunchResult NodeLookup::find_node_and_command(std::string_view main_script,
                                               const std::vector<std::string>& extra_args) {
  // Neither the existence nor the version of a remembered path is checked again.
  if (auto node = remembered_path()) return node_spec(*node, main_script, extra_args);

  std::vector<std::string> existing;
  // Goes in first, so the shell's node wins over the other places when both are usable. Duplicates
  // are not removed: a path that is also among the candidates is checked again if the first check
  // did not take it.
  if (auto from_shell = probe_login_shell(config_)) existing.push_back(*from_shell);
  std::vector<std::string> looked_in = {std::string(kLoginShellPath)};
  for (auto& candidate : candidate_paths(config_)) {
    if (exists(candidate)) existing.push_back(candidate);
    // Recorded whether or not it exists, for the not-found message; the move has to follow the
    // copy above.
    looked_in.push_back(std::move(candidate));
  }

  std::optional<std::string> taken;
  std::optional<std::string> too_old;
  for (const auto& candidate : existing) {
    Check check = check_candidate(candidate, config_.time_limit);
    if (check.verdict == Verdict::kTaken) {
      taken = candidate;
      break;
    }
    // The first too-old candidate supplies the message, but the search goes on, since a later one
    // may be new enough.
    if (check.verdict == Verdict::kTooOld && !too_old) {
      too_old = node_too_old_message(candidate, check.version_text);
    }
  }
  if (!taken) {
    return LaunchError{false, too_old ? *too_old : node_not_found_message(looked_in)};
  }
  std::string node;
  {
    std::lock_guard lock(mutex_);
    if (!remembered_) remembered_ = *taken;  // a lookup that finished first wins
    node = *remembered_;
  }
  return node_spec(node, main_script, extra_args);
}

LaunchResult find_node_and_command(std::string_view main_script,
                                   const std::vector<std::string>& extra_args) {
  // Built on the first call; C++ makes this initialisation thread-safe, so callers on several
  // threads share one remembered path.
  static NodeLookup lookup;
  return lookup.find_node_and_command(main_script, extra_args);
}

std::optional<std::string> probe_login_shell(const NodeLookupConfig& config) {
  auto shell = config.env("SHELL");
  if (!shell || !utf8_valid(*shell) || !exists(*shell)) return std::nullopt;
  auto out = make_pipe();
  if (!out) return std::nullopt;
  SpawnOptions options;
  options.program = *shell;
  // -l and -i make the shell read its login and interactive startup files, where additions to PATH
  // usually live.
  options.argv = {*shell, "-ilc", kProbeCommand};
  options.env = inherited_environment_with({{"TERM", "dumb"}, {"CI", "1"}});
  // A session of its own: the shell leads a group that holds everything it starts, so a shell
  // that hangs can be ended with all of it.
  options.group = ProcessGroup::kNewSession;
  options.fds = {{1, out->write.get()}};
  auto deadline = Clock::now() + config.time_limit;
  auto child = spawn_process(options);
  out->write.reset();
  if (!child) return std::nullopt;
  std::string text;
  if (!wait_probe_output({&out->read}, deadline, &text)) {
    kill_probe(*child);
    return std::nullopt;
  }
  finish_probe(*child, deadline);
  // One invalid sequence discards the whole output; parsing the empty text then finds nothing.
  if (!utf8_valid(text)) text.clear();
  return parse_node_marker(text);
}

std::optional<std::string> parse_node_marker(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim_unicode_space(line);
    if (line.size() < kMarker.size() || line.substr(0, kMarker.size()) != kMarker) continue;
    std::string path(trim_unicode_space(line.substr(kMarker.size())));
    // The first marker line decides: if its path is empty or does not exist, later lines are not
    // looked at.
    if (path.empty() || !exists(path)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

// Versions compare as numbers, so 22.3.0 sorts before 9.11.2, which a comparison of the names
// would reverse. A folder that cannot be opened gives an empty list.
std::vector<NvmEntry> list_nvm_versions(const std::string& dir) {
  std::vector<NvmEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    std::vector<uint32_t> version = parse_node_version(name);
    if (version.empty()) continue;
    out.push_back({std::move(version), dir + "/" + name + "/bin/node"});
  }
  // Lexicographic order makes a longer version newer than its own prefix.
  std::stable_sort(out.begin(), out.end(),
                   [](const NvmEntry& a, const NvmEntry& b) { return a.version > b.version; });
  return out;
}

std::vector<uint32_t> parse_node_version(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<uint32_t> out;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // A skipped piece leaves no gap: "x.22.1" gives 22, 1, so the first number need not come from
    // the first piece.
    if (auto value = parse_decimal<uint32_t>(piece)) out.push_back(*value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::string node_too_old_message(std::string_view path, std::string_view version_text) {
  std::string m = "Node " + std::to_string(kMinNodeMajor) + " or newer is required, but ";
  m += path;
  m += " is ";
  m += version_text;
  m += ".\n";
  m += kPackageManager;
  m += ", or switch to " + std::to_string(kMinNodeMajor) +
       " or newer with nvm or mise, then restart the app.";
  return m;
}

// The places appear in the order given; the lookup puts the login shell entry first, so its list
// is never empty.
std::string node_not_found_message(const std::vector<std::string>& looked_in) {
  std::string m = "Could not find Node.js. Norvanta requires Node " +
                  std::to_string(kMinNodeMajor) +
                  " or newer.\nCheck with `node --version` in a terminal, and if it is missing, "
                  "install it with ";
  m += kPackageManagerExample;
  m += " or from ";
  m += kDownloadPage;
  m += ", then restart the app.\nLooked in: ";
  for (size_t i = 0; i < looked_in.size(); ++i) {
    if (i > 0) m += ", ";
    m += looked_in[i];
  }
  return m;
}

}  // namespace nv
