/*
 * Requests arrive as one JSON value per line and are cut out of a connection's rbuf by
 * handle_children_request. The first must carry the matching protocol number and fixes the role:
 * hello makes a control connection that can send any number of requests, while attach binds the
 * connection to one child stream, after which its bytes are child input and no longer JSON.
 * Control replies are queued on the connection and sent by the loop's output phase, but a refused
 * first request is answered and closed on the spot. Wrongly typed members are mostly treated as
 * missing, so the handlers test for absence and not for type.
 */
#include "keeper/children/protocol.h"

#include <unistd.h>

#include <cstring>

#include "base/json_write.h"
#include "base/utf8.h"
#include "keeper/children/attach.h"
#include "keeper/children/child_process.h"
#include "keeper/children/loop.h"
#include "keeper/children/reap.h"
#include "keeper/children/spawn.h"

namespace nv::children {

namespace {

// Deeper nesting is refused before parsing, so that printing a value back (a tag or a rid)
// never recurses without bound.
constexpr int kMaxDepth = 128;

// The pointer refers into request and lives no longer than it does. A line that is valid JSON but
// no object, such as 5, reads as a request with every member missing.
const Json* member(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

// Missing, of another type and empty all give "", so a required member needs just one empty check.
std::string string_member(const Json& request, const char* key) {
  const Json* v = member(request, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts only what the parser stored as unsigned: 80 passes, while -1, 80.0 and "80" count as
// missing.
std::optional<uint64_t> unsigned_member(const Json& request, const char* key) {
  const Json* v = member(request, key);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

void queue_reply(Reactor& r, uint64_t conn_id, const Json& reply) {
  // The connection may have gone while the request was handled; its reply is then dropped.
  auto it = r.conns.find(conn_id);
  if (it != r.conns.end()) queue_json(it->second, reply);
}

// Flushes at once because the connection is gone before the next output phase. What the socket
// does not take immediately is lost.
void refuse_first_request(Reactor& r, uint64_t conn_id, std::string_view message) {
  auto it = r.conns.find(conn_id);
  if (it == r.conns.end()) return;
  queue_json(it->second, error_reply(message));
  (void)flush_connection_output(it->second.fd.get(), it->second.wbuf);
  close_children_connection(r, conn_id, CloseHow::kShutDownFirst);
}

void handle_first_request(Reactor& r, uint64_t conn_id, const Json& request) {
  std::optional<uint64_t> protocol = unsigned_member(request, "protocol");
  // A missing protocol number fails here too and is reported as host 0.
  if (protocol != std::optional<uint64_t>(kProtocol)) {
    refuse_first_request(r, conn_id,
                         "children protocol mismatch (keeper " + std::to_string(kProtocol) +
                             ", host " + std::to_string(protocol.value_or(0)) + ")");
    return;
  }
  std::string op = string_member(request, "op");
  if (op == "hello") {
    auto it = r.conns.find(conn_id);
    if (it == r.conns.end()) return;
    // From the next line on, this connection's requests go to handle_control_request.
    it->second.role = Role::kControl;
    queue_json(it->second, Json{{"ok", true},
                                {"protocol", kProtocol},
                                {"keeperPid", static_cast<int64_t>(::getpid())}});
    return;
  }
  if (op == "attach") {
    std::optional<uint64_t> n = parse_child_id(member(request, "id"));
    if (!n) {
      refuse_first_request(r, conn_id, "attach needs an id");
      return;
    }
    // Stdout is the default, also when stream is present but not a string; an unknown string is
    // refused.
    ChildStream stream = ChildStream::kOut;
    const Json* s = member(request, "stream");
    if (s != nullptr && s->is_string()) {
      const std::string& text = s->get_ref<const std::string&>();
      if (text == "err") {
        stream = ChildStream::kErr;
      } else if (text != "out") {
        refuse_first_request(r, conn_id, "unknown stream " + debug_quote(text));
        return;
      }
    }
    auto ch = r.children.find(*n);
    if (ch == r.children.end()) {
      refuse_first_request(r, conn_id, "no child " + child_id(*n));
      return;
    }
    if (stream == ChildStream::kErr && ch->second.kind == ChildKind::kPty) {
      refuse_first_request(r, conn_id, "a pty has no separate stderr");
      return;
    }
    attach_reader(r, conn_id, *n, stream);
    return;
  }
  refuse_first_request(r, conn_id, "unknown first op " + debug_quote(op));
}

// Out-of-range sizes are moved into range instead of refused: 0 and 1 become 2, 70000 becomes
// 65535, and a missing one takes the fallback.
uint16_t spawn_size(const Json& request, const char* key, uint16_t fallback) {
  std::optional<uint64_t> v = unsigned_member(request, key);
  if (!v) return fallback;
  if (*v < 2) return 2;
  if (*v > 65535) return 65535;
  return static_cast<uint16_t>(*v);
}

// Unlike spawn_size this does not raise small values. A missing size gives 0, which handle_resize
// then refuses as below 2.
uint16_t resize_size(const Json& request, const char* key) {
  std::optional<uint64_t> v = unsigned_member(request, key);
  if (!v) return 0;
  return *v > 65535 ? 65535 : static_cast<uint16_t>(*v);
}

Json ok_reply() {
  return Json{{"ok", true}};
}
Json exited_reply() {
  return Json{{"ok", true}, {"exited", true}};
}

// Checks everything it requires before starting anything, so an error reply from these checks
// means no process was created.
Json handle_spawn(Reactor& r, const Json& request) {
  const Json* kind = member(request, "kind");
  SpawnRequest req;
  if (kind == nullptr || !kind->is_string()) return error_reply("unknown kind None");
  const std::string& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "pipes") {
    req.kind = ChildKind::kPipes;
  } else if (kind_text == "pty") {
    req.kind = ChildKind::kPty;
  } else {
    return error_reply("unknown kind Some(" + debug_quote(kind_text) + ")");
  }
  req.cmd = string_member(request, "cmd");
  if (req.cmd.empty()) return error_reply("spawn needs a cmd");
  if (const Json* args = member(request, "args"); args != nullptr && args->is_array()) {
    for (const Json& a : *args) {
      // Non-string entries are skipped, which moves later ones up: ["a", 1, "b"] starts the child
      // with a and b. Environment values below are filtered the same way.
      if (a.is_string()) req.args.push_back(a.get<std::string>());
    }
  }
  req.cwd = string_member(request, "cwd");
  if (req.cwd.empty()) return error_reply("spawn needs a cwd");
  if (const Json* env = member(request, "env"); env != nullptr && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it.value().is_string()) req.env.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  req.cols = spawn_size(request, "cols", 80);
  req.rows = spawn_size(request, "rows", 24);
  if (const Json* tag = member(request, "tag")) req.tag = *tag;
  // Kept for the error text, since req is moved into the spawn call.
  std::string cmd = req.cmd;
  Result<uint64_t> n =
      r.spawn_for_test ? r.spawn_for_test(r, std::move(req)) : spawn_child(r, std::move(req));
  if (!n.ok()) return error_reply("could not start " + cmd + ": " + n.message());
  // The new child has to be in r.children when the spawn returns; at() throws otherwise.
  return Json{{"ok", true}, {"child", child_view(*n, r.children.at(*n))}};
}

Json handle_signal(Reactor& r, const Json& request) {
  std::optional<uint64_t> n = parse_child_id(member(request, "id"));
  if (!n) return error_reply("signal needs an id");
  auto it = r.children.find(*n);
  if (it == r.children.end()) return error_reply("no child " + child_id(*n));
  const Json* s = member(request, "signal");
  // A missing or non-string signal means SIGTERM.
  std::string text = s != nullptr && s->is_string() ? s->get<std::string>() : "SIGTERM";
  std::optional<int> sig = parse_signal_name(text);
  if (!sig) return error_reply("signal " + debug_quote(text) + " is not allowed");
  Child& ch = it->second;
  // Once the exit is known the pid may belong to another process, so nothing is sent and the host
  // is told so in a successful reply.
  if (ch.exit) return exited_reply();
  const Json* g = member(request, "group");
  // Only a literal true selects the group; 1 or "true" signals the child alone.
  bool group = g != nullptr && g->is_boolean() && g->get<bool>();
  auto pidfd = r.pidfds.find(ch.pid);
  int fd = pidfd == r.pidfds.end() ? -1 : pidfd->second.get();
  if (auto sent = signal_child(fd, ch.pid, *sig, group); !sent.ok()) {
    return error_reply("signal failed: " + sent.message());
  }
  return ok_reply();
}

Json handle_resize(Reactor& r, const Json& request) {
  std::optional<uint64_t> n = parse_child_id(member(request, "id"));
  if (!n) return error_reply("resize needs an id");
  auto it = r.children.find(*n);
  if (it == r.children.end()) return error_reply("no child " + child_id(*n));
  Child& ch = it->second;
  uint16_t cols = resize_size(request, "cols");
  uint16_t rows = resize_size(request, "rows");
  if (ch.kind != ChildKind::kPty || cols < 2 || rows < 2) {
    return error_reply("resize needs a pty and a size of at least 2x2");
  }
  // For a pty, stdout_fd is the master. When it is closed there is no terminal left to resize.
  if (!ch.stdout_fd) return exited_reply();
  if (auto set = set_pty_size(ch.stdout_fd.get(), cols, rows); !set.ok()) {
    return error_reply("resize failed: " + set.message());
  }
  // Stored after the call succeeded, so list and the snapshot show the size really in effect.
  ch.cols = cols;
  ch.rows = rows;
  return ok_reply();
}

Json handle_set_tag(Reactor& r, const Json& request) {
  std::optional<uint64_t> n = parse_child_id(member(request, "id"));
  if (!n) return error_reply("set_tag needs an id");
  auto it = r.children.find(*n);
  if (it == r.children.end()) return error_reply("no child " + child_id(*n));
  const Json* tag = member(request, "tag");
  // A request without a tag clears the old one to null.
  it->second.tag = tag != nullptr ? *tag : Json(nullptr);
  return ok_reply();
}

Json handle_release(Reactor& r, const Json& request) {
  std::optional<uint64_t> n = parse_child_id(member(request, "id"));
  if (!n) return error_reply("release needs an id");
  auto it = r.children.find(*n);
  // Releasing an unknown child succeeds, so a host can repeat a release whose reply it never saw.
  if (it == r.children.end()) return ok_reply();
  // Removing a running child would leave its process without anyone tracking it.
  if (!it->second.exit) return error_reply("still running: signal it first");
  remove_child(r, *n);
  return ok_reply();
}

Json handle_close_stdin(Reactor& r, const Json& request) {
  std::optional<uint64_t> n = parse_child_id(member(request, "id"));
  if (!n) return error_reply("close_stdin needs an id");
  auto it = r.children.find(*n);
  if (it == r.children.end()) return error_reply("no child " + child_id(*n));
  Child& ch = it->second;
  if (ch.kind == ChildKind::kPty) return error_reply("a pty has no stdin of its own to close");
  // With input still queued the flag alone is set, and flush_child_stdin closes the pipe after the
  // last byte is written.
  ch.close_stdin = true;
  if (ch.inbuf.empty()) ch.stdin_fd.reset();
  return ok_reply();
}

// Each operation, an unknown one included, yields exactly one reply.
void handle_control_request(Reactor& r, uint64_t conn_id, const Json& request) {
  std::string op = string_member(request, "op");
  Json reply;
  if (op == "list") {
    Json children = Json::array();
    for (auto& [n, ch] : r.children) children.push_back(child_view(n, ch));
    reply = Json{{"ok", true}, {"children", std::move(children)}};
  } else if (op == "spawn") {
    reply = handle_spawn(r, request);
  } else if (op == "signal") {
    reply = handle_signal(r, request);
  } else if (op == "resize") {
    reply = handle_resize(r, request);
  } else if (op == "set_tag") {
    reply = handle_set_tag(r, request);
  } else if (op == "release") {
    reply = handle_release(r, request);
  } else if (op == "close_stdin") {
    reply = handle_close_stdin(r, request);
  } else {
    reply = error_reply("unknown op " + debug_quote(op));
  }
  // Echoed on errors as well as successes, so the host can match replies to requests.
  if (const Json* rid = member(request, "rid")) reply["rid"] = *rid;
  queue_reply(r, conn_id, reply);
}

}  // namespace

// Measures nesting in a plain scan before the recursive work of parsing and printing. Brackets
// inside strings do not count, and a backslash hides the character after it, so an escaped quote
// does not end the string. out is assigned only when the parse succeeds.
std::optional<std::string> json_line_fault(std::string_view line, Json& out) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      // The 128th open bracket still passes and the 129th is refused.
      if (++depth > kMaxDepth) return std::string("recursion limit exceeded");
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  try {
    out = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& e) {
    // The library's own text, without its bracketed error code.
    std::string text = e.what();
    // For example "[json.exception.parse_error.101] parse error ..." becomes "parse error ...".
    if (!text.empty() && text[0] == '[') {
      size_t close = text.find("] ");
      if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
  }
  return std::nullopt;
}

// Handles every complete line in rbuf, so several requests sent together are answered in order. An
// unfinished line stays for the next read.
void handle_children_request(Reactor& r, uint64_t conn_id, bool end_of_input) {
  for (;;) {
    // Looked up again on each turn, because the previous request may have closed the connection.
    auto it = r.conns.find(conn_id);
    if (it == r.conns.end()) return;
    Conn& c = it->second;
    // Tested inside the loop because an attach request changes the role midway: bytes that
    // followed it in the same read are already input for the child.
    if (c.role == Role::kAttach) {
      take_child_input(r, conn_id, end_of_input);
      return;
    }
    if (c.rbuf.empty()) return;
    size_t held = c.rbuf.size();
    // Starts after the bytes searched before. If 1000 bytes held no line feed and 200 more arrive,
    // only those 200 are searched, so a long line in small pieces is not rescanned each time.
    size_t nl = c.rbuf.find('\n', std::min(c.scanned, held), held);
    if (nl == ByteQueue::npos) {
      c.scanned = held;
      // The cap applies to a line still without its end; one that is complete by now is handled
      // whatever its length.
      if (held > kLineCap) close_children_connection(r, conn_id, CloseHow::kShutDownFirst);
      return;
    }
    size_t len = nl + 1;
    Json request;
    std::string spare;
    std::optional<std::string> fault = json_line_fault(c.rbuf.peek(0, len, spare), request);
    // Consumed only after parsing, because peek may return a view into rbuf itself.
    c.rbuf.consume(len);
    c.scanned = 0;
    if (fault) {
      // A bad line costs only itself: the connection stays open in its present role and the next
      // line is read.
      queue_json(c, error_reply("not JSON: " + *fault));
      continue;
    }
    if (c.role == Role::kHello) {
      handle_first_request(r, conn_id, request);
    } else {
      handle_control_request(r, conn_id, request);
    }
  }
}

// buffered and attached describe stdout alone; a stderr reader does not show here.
Json child_view(uint64_t n, const Child& ch) {
  return Json{{"id", child_id(n)},
              {"kind", ch.kind == ChildKind::kPty ? "pty" : "pipes"},
              {"pid", ch.pid},
              {"cmd", ch.cmd},
              {"args", ch.args},
              {"cwd", ch.cwd},
              {"startedAt", ch.started_ms},
              {"alive", !ch.exit.has_value()},
              {"exit", ch.exit ? exit_status_json(*ch.exit) : Json(nullptr)},
              {"tag", ch.tag},
              {"cols", ch.cols},
              {"rows", ch.rows},
              {"buffered", ch.out.available()},
              {"attached", ch.out_reader.has_value()}};
}

Json error_reply(std::string_view message) {
  return Json{{"ok", false}, {"error", std::string(message)}};
}

// "c12" and "c+12" both give 12, while "12", "c", "c+" and "c1x" give nothing.
std::optional<uint64_t> parse_child_id(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& s = value->get_ref<const std::string&>();
  if (s.size() < 2 || s[0] != 'c') return std::nullopt;
  size_t i = 1;
  if (s[i] == '+') ++i;
  if (i == s.size()) return std::nullopt;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    char d = s[i];
    if (d < '0' || d > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(d - '0');
    // Tests before multiplying, since the product could wrap. With n at 1844674407370955161 a
    // digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Surrounding space and any number of leading SIG are removed, so "TERM", " SIGTERM " and
// "SIGSIGTERM" are equal. Case matters: "term" is refused.
std::optional<int> parse_signal_name(std::string_view text) {
  std::string_view name = trim_unicode_space(text);
  while (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  // This table is the list of what a host may send; a name outside it, such as STOP, is reported
  // as not allowed.
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"KILL", 9},
      {"USR1", 10}, {"USR2", 12}, {"TERM", 15}, {"WINCH", 28},
  };
  for (auto [n, number] : kSignals) {
    if (name == n) return number;
  }
  return std::nullopt;
}

// Gives "Some(7)" for 7 and "None" for no value, the same form as the unknown-kind errors.
std::string optional_number_text(const std::optional<int32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace nv::children
