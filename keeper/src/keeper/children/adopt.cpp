// Taking the children service over from an older keeper: the hand-over table's take-once
// descriptors and blobs, the service rebuilt from its snapshot (not yet running), and its start
// once the hand-over is committed. The rebuild runs on the take-over's thread before the keeper
// starts any other; the start hands the state to the service thread.
#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "keeper/children/loop.h"
#include "keeper/children/reactor.h"
#include "keeper/children/service.h"
#include "keeper/children/spawn.h"

namespace nv {

namespace {

// An index + base that does not fit a position is as missing as one past the end; its text
// still shows the sum.
std::string position_text(size_t index, size_t base) {
  unsigned __int128 sum = static_cast<unsigned __int128>(index) + base;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  return digits;
}

bool fits(size_t index, size_t base) {
  return index <= std::numeric_limits<size_t>::max() - base;
}

Result<UniqueFd> take_descriptor_at(HandoffTable& table, size_t index, size_t base) {
  if (!fits(index, base)) {
    return Error("descriptor " + position_text(index, base) + " is missing or used twice");
  }
  return take_descriptor(table, index + base);
}

// Taken and made non-blocking; a failure of the latter closes it.
Result<UniqueFd> take_nonblocking(HandoffTable& table, size_t index, size_t base) {
  UniqueFd fd = NV_TRY(take_descriptor_at(table, index, base));
  NV_TRY(set_nonblocking(fd.get(), true));
  return fd;
}

Result<UniqueFd> take_optional(HandoffTable& table, const std::optional<size_t>& index,
                               size_t base) {
  if (!index) return UniqueFd();
  return take_nonblocking(table, *index, base);
}

Result<std::string> take_blob_at(HandoffTable& table, size_t index, size_t base) {
  if (!fits(index, base))
    return Error("blob " + position_text(index, base) + " is missing or used twice");
  return take_blob(table, index + base);
}

children::OutputBuffer rebuild_buffer(const BufState& s, const std::string& held) {
  children::OutputBuffer b(s.policy, s.cap);
  b.bytes.append(held);
  b.base = s.base;
  b.dropped = s.dropped;
  b.eof = s.eof;
  // Offsets outside the held bytes would have the loop read outside them: they are brought
  // back to the nearest held offset.
  b.cursor = std::min(s.cursor, b.end());
  b.line_start = std::clamp(s.line_start, b.base, std::max(b.base, b.cursor));
  b.rescan_newlines();
  return b;
}

children::Clock::time_point minus_ms(children::Clock::time_point now, uint64_t ms) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  if (ms > static_cast<uint64_t>(since_epoch.count())) return now;
  return now - std::chrono::milliseconds(static_cast<int64_t>(ms));
}

children::Clock::time_point plus_ms(children::Clock::time_point now, uint64_t ms) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      children::Clock::time_point::max() - now);
  if (ms >= static_cast<uint64_t>(room.count())) return children::Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

Result<void> adopt_child(children::Reactor& r, HandoffTable& table, const ChildrenSnap& snap,
                         const ChildState& cs, children::Clock::time_point now) {
  children::Child ch;
  ch.stdin_fd = NV_TRY(take_optional(table, cs.stdin_fd, snap.fd_base));
  ch.stdout_fd = NV_TRY(take_optional(table, cs.out_fd, snap.fd_base));
  ch.stderr_fd = NV_TRY(take_optional(table, cs.err_fd, snap.fd_base));
  // Running at the freeze: watched again through a process descriptor (or, when it has died
  // meanwhile and none opens, through the fallback list and the commit's reaped list).
  if (!cs.exit) children::open_child_pidfd(r, cs.pid);
  std::string out = NV_TRY(take_blob_at(table, cs.out_data, snap.blob_base));
  std::string err = NV_TRY(take_blob_at(table, cs.err_data, snap.blob_base));
  std::string input = NV_TRY(take_blob_at(table, cs.inbuf, snap.blob_base));
  if (cs.exited_ms_ago) ch.exited_at = minus_ms(now, *cs.exited_ms_ago);
  ch.out_reader = cs.out_reader;
  ch.err_reader = cs.err_reader;
  ch.out = rebuild_buffer(cs.out, out);
  ch.err = rebuild_buffer(cs.err, err);
  ch.cmd = cs.cmd;
  ch.args = cs.args;
  ch.cwd = cs.cwd;
  ch.tag = cs.tag;
  ch.started_ms = cs.started_ms;
  ch.pid = cs.pid;
  ch.cols = cs.cols;
  ch.rows = cs.rows;
  ch.kind = cs.kind;
  ch.close_stdin = cs.close_stdin;
  ch.exit = cs.exit;
  ch.inbuf.append(input);
  // A later entry under the same number replaces an earlier one, closing its descriptors.
  r.children.insert_or_assign(cs.n, std::move(ch));
  return {};
}

Result<void> adopt_connection(children::Reactor& r, HandoffTable& table, const ChildrenSnap& snap,
                              const ConnState& cs) {
  children::Conn c;
  c.fd = NV_TRY(take_nonblocking(table, cs.fd, snap.fd_base));
  switch (cs.role.role) {
    case RoleKind::kHello:
      c.role = children::Role::kHello;
      break;
    case RoleKind::kControl:
      c.role = children::Role::kControl;
      break;
    case RoleKind::kAttach:
      c.role = children::Role::kAttach;
      c.child = cs.role.child;
      c.which = cs.role.which;
      c.detaching = cs.role.detaching;
      break;
  }
  std::string unread = NV_TRY(take_blob_at(table, cs.rbuf, snap.blob_base));
  std::string unsent = NV_TRY(take_blob_at(table, cs.wbuf, snap.blob_base));
  c.rbuf.append(unread);
  c.wbuf.append(unsent);
  r.conns.insert_or_assign(cs.id, std::move(c));
  return {};
}

}  // namespace

std::string children_socket_path(const std::string& data_dir) {
  std::string path = data_dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + "children.sock";
}

Result<UniqueFd> take_descriptor(HandoffTable& table, size_t position) {
  if (position >= table.descriptors.size() || !table.descriptors[position]) {
    return Error("descriptor " + std::to_string(position) + " is missing or used twice");
  }
  return std::move(table.descriptors[position]);
}

Result<std::string> take_blob(HandoffTable& table, size_t position) {
  if (position >= table.blobs.size() || !table.blobs[position]) {
    return Error("blob " + std::to_string(position) + " is missing or used twice");
  }
  std::string blob = std::move(*table.blobs[position]);
  table.blobs[position].reset();
  return blob;
}

AdoptedChildren::AdoptedChildren(std::shared_ptr<ChildrenService> service,
                                 std::unique_ptr<children::Reactor> reactor)
    : service_(std::move(service)), reactor_(std::move(reactor)) {}
AdoptedChildren::AdoptedChildren(AdoptedChildren&&) noexcept = default;
AdoptedChildren& AdoptedChildren::operator=(AdoptedChildren&&) noexcept = default;
AdoptedChildren::~AdoptedChildren() = default;

Result<AdoptedChildren> adopt_children_service(const std::string& data_dir, HandoffTable& table,
                                               const ChildrenSnap& snap, ChildrenOptions options) {
  auto read = reactor_state_from_value(snap.state);
  if (!read.ok()) return Error("child table: " + read.message());
  const ReactorState& state = *read;

  Pipe wake = NV_TRY(children::make_wake_pipe());
  auto service =
      std::make_shared<ChildrenService>(children_socket_path(data_dir), std::move(wake.write));
  auto r = std::make_unique<children::Reactor>();
  r->wake_read = std::move(wake.read);
  r->service = service;
  r->options = std::move(options);
  r->listener = NV_TRY(take_nonblocking(table, state.listener, snap.fd_base));
  r->next_child = state.next_child;
  r->next_conn = state.next_conn;

  children::Clock::time_point now = children::Clock::now();
  for (const SweepState& s : state.sweeps)
    r->sweeps.push_back(children::Sweep{plus_ms(now, s.due_in_ms), s.pgid});
  // A failure drops r, closing everything taken so far; untaken entries stay in the table.
  for (const ChildState& cs : state.children) NV_TRY(adopt_child(*r, table, snap, cs, now));
  for (const ConnState& cs : state.conns) NV_TRY(adopt_connection(*r, table, snap, cs));
  return AdoptedChildren(std::move(service), std::move(r));
}

Result<std::shared_ptr<ChildrenService>> start_adopted_children(
    AdoptedChildren adopted, const std::vector<ReapedChild>& reaped) {
  std::unique_ptr<children::Reactor> r = std::move(adopted.reactor_);
  std::shared_ptr<ChildrenService> service = std::move(adopted.service_);
  for (const ReapedChild& e : reaped) r->reaped.insert_or_assign(e.pid, e.status);
  auto log = r->options.log;
  NV_TRY(children::spawn_children_thread(std::move(r)));
  std::string line = "took over " + service->path() + " from the previous keeper";
  if (log) {
    log(line);
  } else {
    log_line(kTagChildren, line);
  }
  return service;
}

}  // namespace nv
