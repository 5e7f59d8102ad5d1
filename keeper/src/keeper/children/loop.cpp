/*
 * A single thread multiplexes the listener, the wake pipe, the children's descriptors and the host
 * connections through poll. Each pass rebuilds the poll set from the Reactor, asking only for
 * events it can act on, so full queues hold back their senders and idle descriptors do not spin
 * the loop. After the ready entries are handled, the pass reaps, moves waiting input to the
 * children, sends output and then advances the timed work, an order in which later steps use what
 * earlier ones produced. While the reactor is frozen, only the wake pipe is served. Handlers may
 * remove connections, so the code carries ids and looks them up again after a call that could have
 * done so.
 */
#include "keeper/children/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "base/syscall.h"
#include "keeper/children/attach.h"
#include "keeper/children/commands.h"
#include "keeper/children/protocol.h"
#include "keeper/children/reap.h"
#include "keeper/wire.h"

namespace nv::children {

namespace {

enum class EntryKind { kListener, kWake, kPidfd, kChildOut, kChildErr, kChildIn, kConn };

// Runs parallel to the pollfd at the same index. id is a child number, a connection id or a pid
// depending on kind, not a pointer, because handling one entry can remove what a later entry
// refers to.
struct Entry {
  EntryKind kind;
  uint64_t id;
};

// These failures leave the pending connection in the backlog, so an immediate retry would fail
// again.
bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// Accepts until the backlog is empty. Any other failure ends this round, and the next poll reports
// the listener again if connections still wait.
void accept_connections(Reactor& r) {
  for (;;) {
    int fd = retry_eintr([&] {
      return ::accept4(r.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (out_of_resources(err)) {
        // The listener stays readable: pause accepting instead of polling it hot.
        r.accept_paused_until = Clock::now() + r.timings().accept_backoff;
        if (r.accept_failure_logged) return;
        r.accept_failure_logged = true;
      }
      r.log("accept failed: " + os_error_text(err));
      return;
    }
    // A success ends the shortage, so the next one is logged again.
    r.accept_failure_logged = false;
    // Owned before the check, so that refusing the peer also closes its socket.
    UniqueFd sock(fd);
    if (auto same = check_peer_same_user(fd); !same.ok()) {
      r.log("refused a connection from another user (" + same.message() + ")");
      continue;
    }
    uint64_t id = r.next_conn++;
    Conn c;
    c.fd = std::move(sock);
    r.conns.insert_or_assign(id, std::move(c));
  }
}

// Returns 0 when there is nothing to wait for, and run_pass then leaves the connection out of the
// poll set.
short connection_events(const Reactor& r, const Conn& c) {
  short events = 0;
  if (c.role != Role::kAttach) {
    events = POLLIN;
    if (!c.wbuf.empty()) events |= POLLOUT;
    return events;
  }
  if (!c.wbuf.empty()) events |= POLLOUT;
  auto it = r.children.find(c.child);
  if (it == r.children.end()) return events;
  const Child& ch = it->second;
  // A detaching connection's peer has stopped sending: asking it for input would report its end
  // of input on every poll.
  if (!c.detaching && ch.inbuf.size() < kInputBound && c.rbuf.size() < kUnreadBound) {
    // While the child's queue or the unread bytes are at their bound, the socket is not read, so
    // it fills up and the host's writes stall until the child catches up.
    events |= POLLIN;
  }
  const OutputBuffer& b = c.which == ChildStream::kOut ? ch.out : ch.err;
  // Asked only when there are bytes this reader can take now; a writable but idle socket would
  // otherwise end every poll at once.
  if (!buffer_pending_slice(b, c.detaching).empty()) events |= POLLOUT;
  return events;
}

// Reads at most kReadsPerPass chunks, so one busy peer cannot keep the others waiting, then hands
// everything read to the protocol in one go. Bytes left in the socket are reported again by the
// next poll.
void read_connection(Reactor& r, uint64_t id) {
  auto it = r.conns.find(id);
  if (it == r.conns.end()) return;
  Conn& c = it->second;
  bool end_of_input = false;
  for (int i = 0; i < kReadsPerPass; ++i) {
    iovec room[2];
    size_t runs = c.rbuf.prepare(kReadChunk, room);
    ssize_t n = ::readv(c.fd.get(), room, static_cast<int>(runs));
    // Every prepare is matched by a commit, with 0 after an error or end of input, so no unread
    // room is counted as data.
    c.rbuf.commit(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) {
      if (c.rbuf.size() >= kUnreadBound) break;
      continue;
    }
    if (n == 0) {
      end_of_input = true;
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINTR) continue;
    close_children_connection(r, id, CloseHow::kLost);
    return;
  }
  // Runs even at end of input, because complete requests may have arrived just before the peer
  // closed.
  handle_children_request(r, id, end_of_input);
  // The handler may have closed the connection, so neither it nor c can be used without a new
  // lookup.
  it = r.conns.find(id);
  if (it == r.conns.end()) return;
  if (!end_of_input) return;
  if (it->second.role == Role::kAttach) {
    // End of input on an attach connection closes one direction only: the child's output may still
    // be flowing to the reader, so the connection stays and is marked.
    it->second.detaching = true;
    return;
  }
  // Replies to the requests of this last read go out before the close, as far as the socket
  // takes them without waiting.
  (void)flush_connection_output(it->second.fd.get(), it->second.wbuf);
  close_children_connection(r, id, CloseHow::kShutDownFirst);
}

// Attach connections never get here, as output_phase returns for them before it logs.
const char* role_word(Role role) {
  return role == Role::kControl ? "control" : "hello";
}

void output_phase(Reactor& r, uint64_t id) {
  auto it = r.conns.find(id);
  if (it == r.conns.end()) return;
  Conn& c = it->second;
  size_t queued_before = c.wbuf.size();
  auto sent = flush_connection_output(c.fd.get(), c.wbuf);
  if (!sent.ok()) {
    close_children_connection(r, id, CloseHow::kLost);
    return;
  }
  if (c.role == Role::kAttach) {
    // The child's output is handed on only once wbuf is empty, so it cannot overtake bytes queued
    // earlier.
    if (!*sent) return;
    deliver_to_reader(r, id);
    return;
  }
  // A peer that is reading keeps its connection even past the cap (one large list reply can
  // exceed it); one that took nothing in this pass is dropped.
  if (c.wbuf.size() > kOutputCap && c.wbuf.size() >= queued_before) {
    r.log(std::string("dropped ") + role_word(c.role) + " connection " + std::to_string(id) + ": " +
          std::to_string(c.wbuf.size()) + " bytes queued past the " + std::to_string(kOutputCap) +
          "-byte cap, its peer is not reading");
    close_children_connection(r, id, CloseHow::kLost);
  }
}

// Input that waits in an attach connection's rbuf for room in the child's queue, or a last line
// that arrived without its line feed before the host stopped sending.
void feed_waiting_input(Reactor& r) {
  // Ids are gathered first because take_child_input may change r.conns, which would break an
  // iteration over it.
  std::vector<uint64_t> ids;
  for (auto& [id, c] : r.conns) {
    if (c.role == Role::kAttach && !c.rbuf.empty()) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    auto it = r.conns.find(id);
    if (it == r.conns.end()) continue;
    take_child_input(r, id, it->second.detaching);
  }
}

bool needs_timed_check(const Reactor& r) {
  // These conditions have no descriptor that poll could report: deadlines, a parked stop reply,
  // and children in unpolled_pids. They need the shorter timeout to be noticed in time.
  return r.shutdown.has_value() || !r.stop_replies.empty() || !r.unpolled_pids.empty() ||
         !r.sweeps.empty() || r.accept_paused_until.has_value();
}

void run_frozen_pass(Reactor& r) {
  // Leaving the sockets and pipes out means no byte moves while frozen; it waits in the kernel for
  // whoever serves next.
  pollfd p{r.wake_read.get(), POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(r.timings().idle_poll.count()));
  handle_children_commands(r);
}

}  // namespace

void close_children_connection(Reactor& r, uint64_t id, CloseHow how) {
  // Taken out of the map first, so a repeated close finds nothing and returns. The socket closes
  // when node goes out of scope.
  auto node = r.conns.extract(id);
  if (node.empty()) return;
  Conn& c = node.mapped();
  if (how == CloseHow::kShutDownFirst) (void)::shutdown(c.fd.get(), SHUT_WR);
  if (c.role == Role::kAttach) {
    auto ch = r.children.find(c.child);
    // A newer reader may already hold this stream; its slot must survive the close of the old
    // connection.
    if (ch != r.children.end() && ch->second.reader(c.which) == id) {
      ch->second.reader(c.which).reset();
      if (how == CloseHow::kLost) buffer_reader_lost(ch->second.buffer(c.which));
    }
  }
}

// Leaves the child's reader slot as it is, unlike close_children_connection.
void drop_connection(Reactor& r, uint64_t id) {
  auto node = r.conns.extract(id);
  if (node.empty()) return;
  (void)::shutdown(node.mapped().fd.get(), SHUT_RDWR);
}

void flush_child_stdin(Child& child) {
  int fd = child.input_fd();
  // With no stdin left the queue is emptied, since a full one would keep the attach connection's
  // input gated for good.
  if (fd < 0) {
    child.inbuf.clear();
    return;
  }
  while (!child.inbuf.empty()) {
    iovec runs[kSendRuns];
    size_t count = child.inbuf.gather(0, child.inbuf.size(), runs, kSendRuns);
    ssize_t n = ::writev(fd, runs, static_cast<int>(count));
    if (n > 0) {
      child.inbuf.consume(static_cast<size_t>(n));
      continue;
    }
    // The rest stays queued, and run_pass polls for POLLOUT while it does.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EINTR) continue;
    // The child no longer takes input. A pipes child's stdin is closed with it, but a pty's
    // descriptor is left alone because its output is read from the same one.
    child.inbuf.clear();
    if (child.kind == ChildKind::kPipes) child.stdin_fd.reset();
    break;
  }
  // Waiting for the queue to drain lets the child read everything sent before the close request.
  if (child.inbuf.empty() && child.close_stdin && child.kind == ChildKind::kPipes) {
    child.stdin_fd.reset();
  }
}

Result<bool> flush_connection_output(int fd, ByteQueue& wbuf) {
  while (!wbuf.empty()) {
    iovec runs[kSendRuns];
    msghdr msg{};
    msg.msg_iov = runs;
    msg.msg_iovlen = wbuf.gather(0, wbuf.size(), runs, kSendRuns);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      wbuf.consume(static_cast<size_t>(n));
      continue;
    }
    // Taken as a failure, since retrying a send that takes nothing could loop forever.
    if (n == 0) return Error("the connection took no bytes");
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == EINTR) continue;
    return last_os_error();
  }
  return true;
}

void queue_json(Conn& c, const Json& value) {
  // Invalid UTF-8 is replaced because the default handler would throw. The compact form escapes
  // line feeds inside strings, so one value is exactly one line.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  c.wbuf.append(text);
}

void run_output_phase(Reactor& r) {
  std::vector<uint64_t> ids;
  ids.reserve(r.conns.size());
  for (auto& [id, c] : r.conns) ids.push_back(id);
  for (uint64_t id : ids) output_phase(r, id);
}

void Reactor::log(std::string_view message) const {
  if (options.log) {
    options.log(message);
  } else {
    log_line(kTagChildren, message);
  }
}

void run_pass(Reactor& r) {
  if (r.frozen) {
    run_frozen_pass(r);
    return;
  }
  std::vector<pollfd> fds;
  std::vector<Entry> entries;
  // Adds to both vectors together, so that index i means the same thing in each.
  auto add = [&](int fd, short events, EntryKind kind, uint64_t id) {
    fds.push_back(pollfd{fd, events, 0});
    entries.push_back(Entry{kind, id});
  };

  Clock::time_point now = Clock::now();
  if (r.accept_paused_until && now >= *r.accept_paused_until) r.accept_paused_until.reset();
  if (!r.accept_paused_until) add(r.listener.get(), POLLIN, EntryKind::kListener, 0);
  add(r.wake_read.get(), POLLIN, EntryKind::kWake, 0);
  for (auto& [pid, fd] : r.pidfds)
    add(fd.get(), POLLIN, EntryKind::kPidfd, static_cast<uint64_t>(pid));
  for (auto& [n, ch] : r.children) {
    // Stdout is read only while there is room for at least one byte; a full buffer makes the child
    // block on its own writes. Stderr has no such gate.
    if (ch.stdout_fd && child_read_room(r, n, ChildStream::kOut, 1) > 0) {
      add(ch.stdout_fd.get(), POLLIN, EntryKind::kChildOut, n);
    }
    if (ch.stderr_fd) add(ch.stderr_fd.get(), POLLIN, EntryKind::kChildErr, n);
    if (ch.input_fd() >= 0 && !ch.inbuf.empty())
      add(ch.input_fd(), POLLOUT, EntryKind::kChildIn, n);
  }
  std::vector<short> asked;
  for (auto& [id, c] : r.conns) {
    short events = connection_events(r, c);
    // A connection that wants nothing is left out: its hang-up alone would wake every poll.
    if (events == 0) continue;
    add(c.fd.get(), events, EntryKind::kConn, id);
  }

  auto timeout = needs_timed_check(r) ? r.timings().busy_poll : r.timings().idle_poll;
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready < 0) {
    int err = errno;
    if (err == EINTR) return;
    r.log("poll failed: " + os_error_text(err));
    std::this_thread::sleep_for(r.timings().poll_error_pause);
    return;
  }

  // The listener and the wake pipe were added first, so commands run before any child or
  // connection is read, and a freeze snapshots the state before those reads.
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    const Entry& e = entries[i];
    switch (e.kind) {
      case EntryKind::kListener:
        accept_connections(r);
        break;
      case EntryKind::kWake:
        handle_children_commands(r);
        // After a freeze nothing may move: the snapshot already holds every byte and offset.
        if (r.frozen) return;
        break;
      case EntryKind::kPidfd:
        // A ready pidfd only has to end the poll; reap_children below collects the exit.
        break;
      case EntryKind::kChildOut:
        read_child_output(r, e.id, ChildStream::kOut);
        break;
      case EntryKind::kChildErr:
        read_child_output(r, e.id, ChildStream::kErr);
        break;
      case EntryKind::kChildIn: {
        auto ch = r.children.find(e.id);
        if (ch != r.children.end()) flush_child_stdin(ch->second);
        break;
      }
      case EntryKind::kConn:
        // Input gated off (a full child queue) stays unread even when the socket reports
        // something else.
        if (fds[i].events & POLLIN) read_connection(r, e.id);
        break;
    }
  }

  reap_children(r);
  // Comes after the ready stdins were flushed, which may have made room in their queues. The flush
  // on the next line then sends the moved input without waiting for another poll.
  feed_waiting_input(r);
  for (auto& [n, ch] : r.children) flush_child_stdin(ch);

  // Replies queued by this pass's requests go out here, in the same pass.
  run_output_phase(r);
  answer_stop_replies(r);
  run_sweeps(r);
  // Runs after the reaping and the sweeps, so it decides on the children and groups that are left
  // now.
  advance_shutdown(r);
  trim_exited_children(r);
}

Result<Pipe> make_wake_pipe() {
  return make_pipe(O_NONBLOCK);
}

namespace {

// Test only: the keeper's service never ends; a test's does, leaving no process behind.
void end_children_for_test(Reactor& r) {
  for (auto& [n, ch] : r.children) {
    if (ch.exit) continue;
    pid_t pid = ch.pid;
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    int status = 0;
    // Blocks, but only briefly: the child has just been sent KILL.
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  }
  for (auto& s : r.sweeps) {
    // A pgid of 1 would turn into kill(-1), which signals every process the keeper may signal.
    if (s.pgid > 1 && s.pgid != ::getpgrp()) (void)::kill(-s.pgid, SIGKILL);
  }
}

void run_children_service(Reactor& r, std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "keeper-children");
  // Writing to a child whose input has closed must fail with EPIPE, not end the keeper.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  // A handle of its own keeps the service alive for the stop callback and the loop condition.
  std::shared_ptr<ChildrenService> service = r.service;
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) service->set_thread_cpu_clock(clock);
  // The owner's stop wakes the loop from its poll; the pass in progress finishes first.
  std::stop_callback woken(stop, [&service] { service->wake(); });
  while (!service->quit_requested() && !stop.stop_requested()) {
    try {
      run_pass(r);
    } catch (const std::exception& e) {
      // A failed pass is logged and the loop goes on, because ending the thread would leave the
      // children unserved. The pause keeps a lasting failure from spinning.
      r.log(std::string("a pass failed: ") + e.what());
      std::this_thread::sleep_for(r.timings().poll_error_pause);
    }
    service->passes().fetch_add(1, std::memory_order_relaxed);
  }
  // An ordinary stop leaves the children running; they end only on a quit request.
  if (service->quit_requested()) end_children_for_test(r);
}

}  // namespace

Result<void> spawn_children_thread(std::unique_ptr<Reactor> reactor) {
  // Copied out now, since reactor is empty after the move below.
  std::shared_ptr<ChildrenService> service = reactor->service;
  // The thread holds the service handle through the reactor and may drop the last reference to
  // it on its way out, which the owner of its thread allows.
  auto shared = std::shared_ptr<Reactor>(std::move(reactor));
  return service->thread().start(
      [shared](std::stop_token stop) { run_children_service(*shared, stop); });
}

}  // namespace nv::children
