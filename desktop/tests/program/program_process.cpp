/*
 * Starts the program under test with pipes on its standard input and output, then talks to it in
 * JSON lines. The page helpers build a piece of JavaScript and pass it through js() to request(),
 * which writes one line and reads output until the answer with the same id arrives. The free
 * functions find hosts and web processes by reading /proc, so they work on processes this code did
 * not start. A ProgramProcess owns its child from start() until it is moved from or destroyed, and
 * its calls must not overlap, because request() discards answers meant for other ids.
 */
#include "program/program_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/io.h"
#include "base/spawn.h"
#include "support/test_paths.h"

extern char** environ;

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string binary_dir() {
  const char* env = std::getenv("NV_BINARY_DIR");
  // An NV_BINARY_DIR that is set but empty counts as unset.
  return env && *env ? env : NV_BINARY_DIR_DEFAULT;
}

// Inherited entries come first, without those the options set again, so an overridden name does
// not also appear with its old value. HOME is dropped even when o.home is empty, which then leaves
// the child without one unless o.env supplies it.
std::vector<std::string> child_environment(const ProgramOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("QV_", 0) == 0 || entry.rfind("STANDIN_", 0) == 0 ||
        entry.rfind("HOME=", 0) == 0 || entry.rfind("SHELL=", 0) == 0) {
      continue;
    }
    bool replaced = false;
    // The "=" keeps a name from matching a longer one: an override of "A" drops "A=1" but keeps
    // "AB=1".
    for (const auto& kv : o.env) replaced = replaced || entry.rfind(kv.first + "=", 0) == 0;
    if (replaced) continue;
    env.emplace_back(entry);
  }
  if (!o.home.empty()) env.push_back("HOME=" + o.home);
  // Every window test starts one or more stand-in hosts, and Node.js spends most of such a start
  // compiling the stand-in's large bundle; V8's code cache, shared by the test runs of this build,
  // takes that from every start after the first. The host runs the same code either way.
  if (!std::getenv("NODE_COMPILE_CACHE")) {
    env.push_back("NODE_COMPILE_CACHE=" + binary_dir() + "/node-compile-cache");
  }
  for (const auto& [name, value] : o.env) env.push_back(name + "=" + value);
  return env;
}

pid_t parent_of(pid_t pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses and may itself hold spaces or ")", so
  // parsing starts after the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7. A
  // process that has gone reads as "" and gives -1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// The list is a snapshot: a process may end before the caller looks at it, and its /proc files
// then read as empty.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Keeps names that are digits to the end: "123" passes, "self" and "12a" do not.
    if (end && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

// The text must lie within a single argument. An empty text matches any process that has arguments
// at all.
bool mentions(pid_t pid, const std::string& text) {
  for (const auto& w : proc_words(pid, "cmdline")) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TempFolder::TempFolder() {
  char templ[] = "/tmp/nvw.XXXXXX";
  char* p = ::mkdtemp(templ);
  // mkdtemp has replaced the X's in templ with a unique suffix; without a folder no test can go
  // on.
  if (!p) std::abort();
  path_ = p;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string node22_path() {
  return node22_program();
}
std::string standin_main() {
  return standin_host_main();
}
std::string under_test_program() {
  return binary_dir() + "/norvanta-under-test";
}
std::string norvanta_program() {
  return binary_dir() + "/norvanta";
}

// Call it once per folder: creating the link throws if it already exists.
std::string make_home_with_node22(const std::string& folder) {
  std::string home = folder + "/home";
  std::string bin = home + "/.nvm/versions/node/v22.24.0/bin";
  fs::create_directories(bin);
  fs::create_symlink(node22_program(), bin + "/node");
  return home;
}

std::string make_resources_with_standin(const std::string& folder) {
  std::string res = folder + "/res";
  fs::create_directories(res + "/resources");
  // Throws if the link exists, so this too is for one call per folder.
  fs::create_directory_symlink(standin_host_dir(), res + "/resources/host");
  return res;
}

Result<ProgramProcess> ProgramProcess::start(ProgramOptions o) {
  auto in = make_pipe();
  auto out = make_pipe();
  if (!in) return in.error();
  if (!out) return out.error();
  // Opened for appending and not truncated, so a second program given the same file adds to what
  // the first one wrote.
  UniqueFd err(::open(o.stderr_file.empty() ? "/dev/null" : o.stderr_file.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!err) return Error("cannot open " + o.stderr_file);
  SpawnOptions s;
  s.program = o.program.empty() ? under_test_program() : o.program;
  s.argv = {s.program};
  s.argv.insert(s.argv.end(), o.args.begin(), o.args.end());
  s.env = child_environment(o);
  s.group = ProcessGroup::kNewGroup;
  // The child gets these as its descriptors 0, 1 and 2. This function's own copies close when it
  // returns; a write end kept open here would hide the end of the child's output from the reader.
  s.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err.get()}};
  auto child = spawn_process(s);
  if (!child) return child.error();
  ProgramProcess p;
  p.pid_ = child->pid;
  p.pidfd_ = std::move(child->pidfd);
  p.stdin_ = std::move(in->write);
  p.out_ = LineReader(std::move(out->read));
  p.leftover_marker_ = o.leftover_marker;
  return p;
}

// Setting the source's pid to -1 makes its destructor return at once, so only the new object ends
// the child. The id counter moves along, so ids are not used twice.
ProgramProcess::ProgramProcess(ProgramProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      out_(std::move(other.out_)),
      next_id_(other.next_id_),
      exited_(other.exited_),
      leftover_marker_(std::move(other.leftover_marker_)) {}

ProgramProcess::~ProgramProcess() {
  if (pid_ <= 0) return;
  if (!exited_) {
    stdin_.reset();  // the driver takes the end of its input as an approved quit
    // Up to 20 s for an orderly end, then the child is killed and reaped so that no zombie
    // remains.
    if (!wait_exit(20s)) {
      (void)signal_process(pidfd_.get(), pid_, SIGKILL);
      (void)reap(pid_);
    }
  }
  // Runs after the program has ended, even if a test already collected its exit. The check for an
  // empty marker is vital, since an empty text would match nearly every process; the test itself
  // is skipped because its own arguments may hold the marker.
  if (!leftover_marker_.empty()) {
    for (pid_t p : all_pids()) {
      if (p != getpid() && mentions(p, leftover_marker_)) ::kill(p, SIGKILL);
    }
  }
}

Result<nlohmann::json> ProgramProcess::request(nlohmann::json line,
                                               std::chrono::milliseconds timeout) {
  uint64_t id = next_id_++;
  line["id"] = id;
  if (auto w = write_all_fd(stdin_.get(), line.dump() + "\n"); !w) return w.error();
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounds down to whole milliseconds, so 0.4 ms left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("no answer to the driver line " + line.dump());
    auto text = out_.read_line(left);
    if (!text) return Error(text.message() + " waiting for the answer to " + line.dump());
    // Other output of the program shares this pipe and is skipped.
    if (text->rfind("@nv ", 0) != 0) continue;
    auto answer = nlohmann::json::parse(text->substr(4), nullptr, false);
    // Passes over unparsable lines, the start message, which has no id and so reads as 0 while ids
    // begin at 1, and late answers to calls that timed out or were not waited for.
    if (!answer.is_object() || answer.value("id", uint64_t{0}) != id) continue;
    if (!answer.value("ok", false)) return Error("driver: " + answer.value("error", std::string()));
    return answer.value("value", nlohmann::json());
  }
}

Result<nlohmann::json> ProgramProcess::js(const std::string& body,
                                          std::chrono::milliseconds timeout) {
  return request({{"js", body}}, timeout);
}

Result<void> ProgramProcess::wait_for_page(const std::vector<std::string>& listen_to) {
  // A page that never loads is the fault this limit is for: a loaded machine took over 30 s to
  // start the X server, the session bus and the web process and load the page.
  auto deadline = Clock::now() + 120s;
  for (;;) {
    auto r =
        js("return typeof window.t === 'object' && typeof window.__nvBridge === 'object';", 10s);
    // Errors count as "not yet", since calls can fail while the page is loading. The deadline is
    // checked between calls, so the last one may run up to 10 s past it.
    if (r && *r == true) break;
    if (Clock::now() > deadline) return Error("the test page did not load");
  }
  for (const auto& e : listen_to) {
    // dump() turns the name into a quoted and escaped JavaScript string literal.
    auto r = js("await t.listen(" + nlohmann::json(e).dump() + "); return true;");
    if (!r) return r.error();
  }
  return ok_result();
}

Result<nlohmann::json> ProgramProcess::call(const std::string& cmd, const nlohmann::json& args) {
  // A null args becomes JavaScript's undefined, as if the argument had been left out.
  std::string a = args.is_null() ? "undefined" : args.dump();
  return js("return await t.call(" + nlohmann::json(cmd).dump() + ", " + a + ");");
}

Result<void> ProgramProcess::call_no_wait(const std::string& cmd) {
  // Takes an id of its own; the answer is left in the pipe, and the next request() skips it
  // because the id differs.
  nlohmann::json line = {{"id", next_id_++},
                         {"js", "t.call(" + nlohmann::json(cmd).dump() + "); return true;"}};
  return write_all_fd(stdin_.get(), line.dump() + "\n");
}

Result<nlohmann::json> ProgramProcess::poll_until_set(const std::string& cmd,
                                                      std::chrono::milliseconds timeout) {
  // The loop runs inside the page, so one driver line covers the whole wait. A timeout here does
  // not stop that loop.
  std::string body = "for (;;) { const r = await t.call(" + nlohmann::json(cmd).dump() +
                     "); if (r.ok && r.value !== null) return r.value;"
                     " await new Promise((f) => setTimeout(f, 20)); }";
  return js(body, timeout);
}

Result<nlohmann::json> ProgramProcess::wait_events(const std::string& event,
                                                   const std::string& predicate, size_t n,
                                                   std::chrono::milliseconds timeout) {
  // The predicate is pasted in as a JavaScript expression, not quoted. Each pass filters
  // everything received so far, so events that came before this call count too, and n = 0 returns
  // at once.
  std::string body =
      "const match = (p) => (" + predicate +
      "); for (;;) { const hits = window.received.filter((e) => e.event === " +
      nlohmann::json(event).dump() +
      " && match(e.payload)).map((e) => e.payload); if (hits.length >= " + std::to_string(n) +
      ") return hits; await new Promise((f) => setTimeout(f, 20)); }";
  return js(body, timeout);
}

Result<nlohmann::json> ProgramProcess::events(const std::string& event) {
  return js("return window.received.filter((e) => e.event === " + nlohmann::json(event).dump() +
            ").map((e) => e.payload);");
}

std::optional<WaitStatus> ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
  // The status is handed out once: after a successful wait, nullopt means "already collected", not
  // "still running".
  if (exited_) return std::nullopt;
  auto status = reap_within(pidfd_.get(), pid_, timeout);
  if (status) exited_ = true;
  return status;
}

std::vector<pid_t> host_children(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    if (parent_of(p) != parent) continue;
    for (const auto& w : proc_words(p, "cmdline")) {
      // The length check comes first because size() - 8 would wrap around for a shorter word.
      // "/r/main.mjs" has 11 characters and is compared from position 3.
      if (w.size() >= 8 && w.compare(w.size() - 8, 8, "main.mjs") == 0) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> web_process_children(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    if (parent_of(p) != parent) continue;
    auto words = proc_words(p, "cmdline");
    // Looks at the program name alone, so a mention in a later argument does not count.
    if (!words.empty() && words.front().find("WebKitWebProcess") != std::string::npos)
      out.push_back(p);
  }
  return out;
}

Result<pid_t> wait_host_child(pid_t parent, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto hosts = host_children(parent);
    // Two hosts at once are not accepted either; the loop goes on until one is left or time runs
    // out.
    if (hosts.size() == 1) return hosts.front();
    if (Clock::now() > deadline) {
      return Error("expected one host child of " + std::to_string(parent) + ", found " +
                   std::to_string(hosts.size()));
    }
    // The host is started by another process's thread; nothing here can be woken by it.
    ::usleep(20 * 1000);
  }
}

bool process_alive(pid_t pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  // The state letter is two places after the last ")": in "42 (x) Z" that is position 7, a zombie.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (process_alive(pid)) {
    if (Clock::now() > deadline) return false;
    ::usleep(20 * 1000);
  }
  return true;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // Reads to the end instead of asking for the size, which /proc files report as 0.
  ss << in.rdbuf();
  return ss.str();
}

void print_stderr_tail(const std::string& path) {
  std::string text = file_text(path);
  // Keeps the last 8000 bytes, so the first line shown may be cut.
  if (text.size() > 8000) text = text.substr(text.size() - 8000);
  std::fprintf(stderr, "--- the program's standard error (end) ---\n%s\n---\n", text.c_str());
}

Result<nlohmann::json> wait_in_page(ProgramProcess& p, const std::string& expression,
                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The expression is evaluated on every pass and must bear repeating. Any error leads to
    // another try, each with the full timeout, so the wait can last nearly twice as long.
    auto r = p.js("for (;;) { const v = (" + expression +
                      "); if (v) return v; await new Promise((f) => setTimeout(f, 25)); }",
                  timeout);
    if (r || std::chrono::steady_clock::now() > deadline) return r;
  }
}

Result<nlohmann::json> reload_page(ProgramProcess& p, std::chrono::milliseconds timeout) {
  (void)p.js("window.__nvOld = true; setTimeout(() => location.reload(), 0); return true;", 5s);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The mark set on the old window is missing from the new one, which tells a finished reload
    // from the old page still being there.
    auto fresh =
        p.js("return window.__nvOld === undefined && document.readyState === 'complete';", 5s);
    if (fresh && *fresh == true) return fresh;
    if (std::chrono::steady_clock::now() > deadline) return Error("the page did not reload");
  }
}

Result<nlohmann::json> js_settled(ProgramProcess& p, const std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto r = p.js(body, 60s);
    // Only this error is retried; others return at once. The body may have partly run before it
    // was cut off, so it must bear running again.
    if (r || std::chrono::steady_clock::now() > deadline ||
        r.message().find("no longer reachable") == std::string::npos) {
      return r;
    }
  }
}

std::vector<std::string> proc_words(pid_t pid, const char* file) {
  std::string text = file_text("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // Words end in a zero byte: "a", 0, "b", 0 gives two words and no empty third, while an empty
    // argument in the middle is kept.
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace nv::test
