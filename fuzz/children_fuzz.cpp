// Arbitrary bytes from the agent host into the children service's request handling: chunks
// arriving on three connections (which may become control or attach connections, or end), with
// the loop's input, output, reaping and trimming steps after each chunk. Children are recorded
// without starting any process: their pids can never exist, so no signal reaches anything.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/process.h"
#include "keeper/children/attach.h"
#include "keeper/children/loop.h"
#include "keeper/children/protocol.h"
#include "keeper/children/reap.h"

using namespace nv;
using namespace nv::children;

namespace {

// Above the kernel's largest possible pid.
constexpr pid_t kNoSuchPid = 1 << 30;

struct Harness {
  Reactor r;
  std::vector<UniqueFd> peers;  // host ends of the connections and children's far ends

  Harness() {
    r.options.log = [](std::string_view) {};
    r.spawn_for_test = [this](Reactor& reactor, SpawnRequest q) -> Result<uint64_t> {
      if (reactor.children.size() >= 32) return Error("too many children for one input");
      Pipe input = NV_TRY(make_pipe(O_NONBLOCK));
      uint64_t n = reactor.next_child++;
      Child ch;
      ch.kind = q.kind;
      ch.pid = kNoSuchPid + static_cast<pid_t>(n);
      ch.cmd = q.cmd;
      ch.args = q.args;
      ch.cwd = q.cwd;
      ch.tag = q.tag;
      ch.cols = q.cols;
      ch.rows = q.rows;
      if (q.kind == ChildKind::kPipes) {
        ch.stdin_fd = std::move(input.write);
        ch.out = OutputBuffer(BufPolicy::kLines, 4096);
        ch.err = OutputBuffer(BufPolicy::kTail, 512);
      } else {
        ch.stdout_fd = std::move(input.write);
        ch.out = OutputBuffer(BufPolicy::kRing, 1024);
        ch.err = OutputBuffer(BufPolicy::kTail, 512);
        ch.err.eof = true;
      }
      append_output(ch.out, q.cmd);
      for (const auto& a : q.args) append_output(ch.out, a + "\n");
      peers.push_back(std::move(input.read));
      if (n % 2 == 0) reactor.unpolled_pids.push_back(ch.pid);
      reactor.children.insert_or_assign(n, std::move(ch));
      return n;
    };
    for (uint64_t id = 1; id <= 3; ++id) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) abort();
      Conn c;
      c.fd.reset(sv[0]);
      r.conns.emplace(id, std::move(c));
      peers.emplace_back(sv[1]);
    }
    r.next_conn = 4;
  }

  void drain() {
    char buf[65536];
    for (auto& p : peers) {
      while (::read(p.get(), buf, sizeof buf) > 0) {
      }
    }
  }

  void chunk(uint64_t id, bool end_of_input, const uint8_t* data, size_t size) {
    auto it = r.conns.find(id);
    if (it == r.conns.end()) return;
    it->second.rbuf.append({reinterpret_cast<const char*>(data), size});
    handle_children_request(r, id, end_of_input);
    it = r.conns.find(id);
    if (it != r.conns.end() && end_of_input) {
      if (it->second.role == Role::kAttach) {
        it->second.detaching = true;
      } else {
        close_children_connection(r, id, CloseHow::kShutDownFirst);
      }
    }
    for (auto& [cid, c] : r.conns) {
      if (c.role == Role::kAttach && !c.rbuf.empty()) take_child_input(r, cid, c.detaching);
    }
    reap_children(r);
    for (auto& [n, ch] : r.children) flush_child_stdin(ch);
    run_output_phase(r);
    run_sweeps(r);
    trim_exited_children(r);
    drain();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sigpipe_ignored = (ignore_sigpipe(), true);
  (void)sigpipe_ignored;
  Harness h;
  size_t i = 0;
  while (i < size) {
    uint8_t head = data[i++];
    size_t len = i < size ? data[i++] : 0;
    len = std::min(len * 4, size - i);
    h.chunk(1 + head % 3, (head & 0x80) != 0, data + i, len);
    i += len;
  }
  return 0;
}
