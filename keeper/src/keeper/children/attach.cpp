#include "keeper/children/attach.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keeper/children/loop.h"
#include "keeper/children/protocol.h"

namespace nv::children {

void attach_reader(Reactor& r, uint64_t conn_id, uint64_t child, ChildStream stream) {
  auto ch = r.children.find(child);
  auto conn = r.conns.find(conn_id);
  if (ch == r.children.end() || conn == r.conns.end()) return;
  std::optional<uint64_t> older = ch->second.reader(stream);
  ch->second.reader(stream) = conn_id;
  buffer_reader_attached(ch->second.buffer(stream));
  Conn& c = conn->second;
  c.role = Role::kAttach;
  c.child = child;
  c.which = stream;
  c.detaching = false;
  queue_json(c, Json{{"ok", true}, {"child", child_view(child, ch->second)}});
  // The replaced reader's unsent output stays in the buffer for the new one.
  if (older && *older != conn_id) drop_connection(r, *older);
}

void take_child_input(Reactor& r, uint64_t conn_id, bool end_of_input) {
  auto conn = r.conns.find(conn_id);
  if (conn == r.conns.end()) return;
  Conn& c = conn->second;
  auto found = r.children.find(c.child);
  if (found == r.children.end()) return;
  Child& ch = found->second;
  if (c.which == ChildStream::kErr || ch.input_fd() < 0 || ch.exit) {
    c.rbuf.clear();
    return;
  }
  if (ch.inbuf.size() >= kInputBound) return;
  size_t room = kInputBound - ch.inbuf.size();
  std::string_view waiting = c.rbuf.view();
  size_t take = 0;
  if (ch.kind == ChildKind::kPty) {
    take = std::min(room, waiting.size());
  } else {
    const void* nl = ::memrchr(waiting.data(), '\n', waiting.size());
    if (nl != nullptr) {
      take = static_cast<size_t>(static_cast<const char*>(nl) - waiting.data()) + 1;
    } else if (waiting.size() >= kInputBound || end_of_input) {
      // The host sends nothing more: its last line goes to the child without a line feed.
      take = waiting.size();
    }
  }
  if (take == 0) return;
  ch.inbuf.append(waiting.substr(0, take));
  c.rbuf.consume(take);
}

void read_child_output(Reactor& r, uint64_t child, ChildStream stream) {
  auto found = r.children.find(child);
  if (found == r.children.end()) return;
  Child& ch = found->second;
  UniqueFd& fd = stream == ChildStream::kOut ? ch.stdout_fd : ch.stderr_fd;
  if (!fd) return;
  OutputBuffer& b = ch.buffer(stream);
  static thread_local char scratch[kReadChunk];
  for (int i = 0; i < kReadsPerPass; ++i) {
    if (b.stops_reading()) return;
    ssize_t n = ::read(fd.get(), scratch, sizeof scratch);
    if (n > 0) {
      append_output(b, {scratch, static_cast<size_t>(n)});
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream, or a pty whose other side has gone (EIO).
    b.eof = true;
    fd.reset();
    return;
  }
}

void deliver_to_reader(Reactor& r, uint64_t conn_id) {
  auto conn = r.conns.find(conn_id);
  if (conn == r.conns.end()) return;
  Conn& c = conn->second;
  auto found = r.children.find(c.child);
  if (found == r.children.end() || found->second.reader(c.which) != conn_id) {
    close_children_connection(r, conn_id, CloseHow::kShutDownFirst);
    return;
  }
  OutputBuffer& b = found->second.buffer(c.which);
  for (;;) {
    std::string_view p = buffer_pending_slice(b, c.detaching);
    if (p.empty()) {
      if (buffer_idle_delivery(b, c.detaching) == IdleDelivery::kClose) {
        close_children_connection(r, conn_id, CloseHow::kShutDownFirst);
      }
      return;
    }
    uint64_t start = b.start();
    ssize_t n = ::send(c.fd.get(), p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_children_connection(r, conn_id, CloseHow::kLost);
      return;
    }
    size_t w = static_cast<size_t>(n);
    size_t len = p.size();
    buffer_delivered(b, start, p, w);
    if (w < len) return;
  }
}

}  // namespace nv::children
