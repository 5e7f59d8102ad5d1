/*
 * Turns a spawn request into a running child and its record in the Reactor. spawn_child resolves
 * the program, rejects NUL bytes, starts the process on pipes or a pty, and only then takes a
 * child number, registers the process descriptor and stores the record. A failure before that
 * point returns an error and leaves the Reactor unchanged. Program lookup uses the request's
 * environment and working folder throughout.
 */
#include "keeper/children/spawn.h"

#include <unistd.h>

#include <chrono>

#include "keeper/children/child_process.h"

namespace nv::children {

namespace {

// The C library's search path for a program when the environment names none.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

// With repeated names the last PATH wins: /a followed by /b gives /b. The pointer refers into env,
// so it is valid only while env is left unchanged.
const std::string* env_path(const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string* path = nullptr;
  for (const auto& [name, value] : env) {
    if (name == "PATH") path = &value;
  }
  return path;
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// These texts end up as C strings, which stop at the first NUL, so the process would otherwise get
// shortened values. The tag is not examined because it is not part of the launch.
bool request_has_nul(const SpawnRequest& q, const std::string& program) {
  if (has_nul(program) || has_nul(q.cwd)) return true;
  for (const auto& a : q.args) {
    if (has_nul(a)) return true;
  }
  for (const auto& [name, value] : q.env) {
    if (has_nul(name) || has_nul(value)) return true;
  }
  return false;
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// time; it becomes 0.
uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

const char* kind_word(ChildKind kind) {
  return kind == ChildKind::kPty ? "pty" : "pipes";
}

}  // namespace

std::string resolve_in_path(const std::string& cmd,
                            const std::vector<std::pair<std::string, std::string>>& env,
                            const std::string& cwd) {
  if (cmd.find('/') != std::string::npos) return cmd;
  const std::string* path = env_path(env);
  if (path == nullptr) return cmd;
  size_t start = 0;
  // start may equal the size, where substr still gives an empty piece. "/a::/b" yields "/a", a
  // skipped empty piece and "/b"; then start is 7, past the size of 6, and the loop ends.
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string piece = path->substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string joined = piece;
    if (joined.back() != '/') joined.push_back('/');
    joined += cmd;
    if (has_nul(joined)) continue;
    // A relative piece names a folder under the child's working folder, where it will run; it is
    // checked there, not in the keeper's own folder.
    std::string checked = joined[0] == '/' ? joined : cwd + "/" + joined;
    if (::access(checked.c_str(), X_OK) == 0) return joined;
  }
  return cmd;
}

void open_child_pidfd(Reactor& r, pid_t pid) {
  auto fd = open_pidfd(pid);
  if (!fd.ok()) {
    r.unpolled_pids.push_back(pid);
    return;
  }
  // The system can reuse a pid, so an older entry under the same number is replaced, not kept.
  r.pidfds.insert_or_assign(pid, std::move(*fd));
}

Result<uint64_t> spawn_child(Reactor& r, SpawnRequest q) {
  std::string program = resolve_in_path(q.cmd, q.env, q.cwd);
  if (request_has_nul(q, program)) return Error("nul byte found in provided data");

  ChildLaunch launch;
  launch.program = program;
  launch.args = q.args;
  launch.cwd = q.cwd;
  for (const auto& [name, value] : q.env) launch.env.push_back(name + "=" + value);
  // A name that no PATH entry passed is still looked for the way exec-with-search would, but in
  // the child's own PATH, never the keeper's.
  const std::string* path = env_path(q.env);
  launch.search_path = path != nullptr ? *path : kDefaultSearchPath;

  Child ch;
  pid_t pid = 0;
  UniqueFd pidfd;
  if (q.kind == ChildKind::kPipes) {
    PipesChildProcess p = NV_TRY(spawn_child_with_pipes(launch));
    pid = p.pid;
    pidfd = std::move(p.pidfd);
    ch.stdin_fd = std::move(p.stdin_w);
    ch.stdout_fd = std::move(p.stdout_r);
    ch.stderr_fd = std::move(p.stderr_r);
    ch.out = OutputBuffer(BufPolicy::kLines, kLinesCap);
    ch.err = OutputBuffer(BufPolicy::kTail, kTailCap);
  } else {
    PtyChildProcess p = NV_TRY(spawn_child_on_pty(launch, q.cols, q.rows));
    pid = p.pid;
    pidfd = std::move(p.pidfd);
    ch.stdout_fd = std::move(p.master);
    ch.out = OutputBuffer(BufPolicy::kRing, kRingCap);
    ch.err = OutputBuffer(BufPolicy::kTail, kTailCap);
    // A pty carries both output streams over its one master descriptor, so the separate error
    // buffer is marked finished from the start.
    ch.err.eof = true;
  }

  uint64_t n = r.next_child++;
  if (pidfd) {
    r.pidfds.insert_or_assign(pid, std::move(pidfd));
  } else {
    open_child_pidfd(r, pid);
  }
  // The request's fields can be moved from now, since the launch above worked on copies.
  ch.cmd = program;
  ch.args = std::move(q.args);
  ch.cwd = std::move(q.cwd);
  ch.tag = std::move(q.tag);
  ch.started_ms = wall_clock_ms();
  ch.pid = pid;
  ch.cols = q.cols;
  ch.rows = q.rows;
  ch.kind = q.kind;
  r.children.insert_or_assign(n, std::move(ch));
  r.log(child_id(n) + " started pid " + std::to_string(pid) + " (" + kind_word(q.kind) + ") " +
        program);
  return n;
}

}  // namespace nv::children
