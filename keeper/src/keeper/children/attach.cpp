#include "keeper/children/attach.h"

#include <sys/socket.h>
#include <sys/uio.h>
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
    c.scanned = 0;
    return;
  }
  if (ch.inbuf.size() >= kInputBound) return;
  size_t room = kInputBound - ch.inbuf.size();
  size_t waiting = c.rbuf.size();
  size_t take = 0;
  if (ch.kind == ChildKind::kPty) {
    take = std::min(room, waiting);
  } else {
    // rbuf's first scanned bytes are known to hold no line feed: a long line is searched once.
    size_t nl = c.rbuf.rfind('\n', std::min(c.scanned, waiting), waiting);
    if (nl != ByteQueue::npos) {
      take = nl + 1;
    } else if (waiting >= kInputBound || end_of_input) {
      // The host sends nothing more: its last line goes to the child without a line feed.
      take = waiting;
    } else {
      c.scanned = waiting;
    }
  }
  if (take == 0) return;
  ch.inbuf.append_from(c.rbuf, 0, take);
  c.rbuf.consume(take);
  // What is left follows the last line feed taken (pipes), or was not searched (pty).
  c.scanned = ch.kind == ChildKind::kPty ? 0 : c.rbuf.size();
}

bool has_live_reader(const Reactor& r, uint64_t child, ChildStream stream) {
  auto ch = r.children.find(child);
  if (ch == r.children.end()) return false;
  const std::optional<uint64_t>& slot =
      stream == ChildStream::kOut ? ch->second.out_reader : ch->second.err_reader;
  if (!slot) return false;
  auto conn = r.conns.find(*slot);
  return conn != r.conns.end() && conn->second.role == Role::kAttach &&
         conn->second.child == child && conn->second.which == stream;
}

size_t child_read_room(const Reactor& r, uint64_t child, ChildStream stream, size_t want) {
  auto ch = r.children.find(child);
  if (ch == r.children.end()) return 0;
  const OutputBuffer& b = stream == ChildStream::kOut ? ch->second.out : ch->second.err;
  return b.read_room(has_live_reader(r, child, stream), want);
}

void read_child_output(Reactor& r, uint64_t child, ChildStream stream) {
  auto found = r.children.find(child);
  if (found == r.children.end()) return;
  Child& ch = found->second;
  UniqueFd& fd = stream == ChildStream::kOut ? ch.stdout_fd : ch.stderr_fd;
  if (!fd) return;
  OutputBuffer& b = ch.buffer(stream);
  bool watched = has_live_reader(r, child, stream);
  for (int i = 0; i < kReadsPerPass; ++i) {
    size_t want = b.read_room(watched, kReadChunk);
    if (want == 0) return;
    // Straight into the buffer: the bytes are not copied again on their way to the reader.
    iovec room[2];
    size_t runs = b.bytes.prepare(want, room);
    ssize_t n = ::readv(fd.get(), room, static_cast<int>(runs));
    b.bytes.commit(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) {
      buffer_appended(b, static_cast<size_t>(n));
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
    PendingRun p = buffer_pending_slice(b, c.detaching);
    if (p.empty()) {
      if (buffer_idle_delivery(b, c.detaching) == IdleDelivery::kClose) {
        close_children_connection(r, conn_id, CloseHow::kShutDownFirst);
      }
      return;
    }
    // The run goes out in place, in as many pieces as it lies in; a very long run is offered in
    // parts (the socket takes far less than that at a time anyway).
    iovec runs[kSendRuns];
    size_t count = b.bytes.gather(static_cast<size_t>(p.start - b.base), p.len, runs, kSendRuns);
    size_t offered = 0;
    for (size_t i = 0; i < count; ++i) offered += runs[i].iov_len;
    msghdr msg{};
    msg.msg_iov = runs;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(c.fd.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_children_connection(r, conn_id, CloseHow::kLost);
      return;
    }
    size_t w = static_cast<size_t>(n);
    buffer_delivered(b, p, w);
    if (w < offered) return;
  }
}

}  // namespace nv::children
