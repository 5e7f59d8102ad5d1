// Prints how long the hand-over snapshot records take to write and read at a realistic size
// (64 children, 200 connections), so that nothing in the record layer grows out of proportion.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json_read.h"
#include "base/json_write.h"
#include "keeper/children/snapshot.h"
#include "keeper/handoff/snapshot.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the state in memory only: the descriptor and buffer fields are plain numbers, and nothing
// is opened or spawned.
nv::ReactorState big_state() {
  nv::ReactorState s;
  // One past the highest id handed out below (64 and 200), so these change together with the loop
  // bounds.
  s.next_child = 65;
  s.next_conn = 201;
  for (uint64_t n = 1; n <= 64; ++n) {
    nv::ChildState c;
    c.n = n;
    // Odd n gives pipes and even n a pty, 32 of each, so both kinds are in the measured text.
    c.kind = n % 2 ? nv::ChildKind::kPipes : nv::ChildKind::kPty;
    c.pid = static_cast<int32_t>(10000 + n);
    c.cmd = "/usr/bin/bash";
    c.args = {"-lc", "npm test -- --watch"};
    c.cwd = "/home/user/projects/app";
    c.started_ms = 1700000000000 + n;
    c.tag = nv::Json{{"session", "s" + std::to_string(n)}, {"kind", "terminal"}};
    c.cols = 120;
    c.rows = 40;
    // Three consecutive numbers per child keep them distinct across children: n = 1 gives 3, 4, 5
    // and n = 64 gives 192, 193, 194.
    c.stdin_fd = 3 * n;
    c.out_fd = 3 * n + 1;
    c.err_fd = 3 * n + 2;
    c.out = nv::BufState{nv::BufPolicy::kRing, 262144, 1000, 2000, 1500, false, 0};
    c.err = nv::BufState{nv::BufPolicy::kTail, 262144, 0, 0, 0, false, 0};
    c.out_data = 3 * n;
    c.err_data = 3 * n + 1;
    c.inbuf = 3 * n + 2;
    s.children.push_back(std::move(c));
  }
  for (uint64_t id = 1; id <= 200; ++id) {
    s.conns.push_back(
        nv::ConnState{id, 200 + id,
                      id % 3 ? nv::RoleState::attach(id % 64, nv::ChildStream::kOut, false)
                             : nv::RoleState::control(),
                      400 + 2 * id, 401 + 2 * id});
  }
  return s;
}

// Returns the mean wall time, without a warm-up run; the cost of destroying each run's results
// counts too. runs must be above zero because it divides the total.
template <typename F>
double micros_per_run(int runs, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

}  // namespace

int main() {
  const nv::ReactorState state = big_state();
  // Made once outside the timed code, so the read figure holds no writing cost.
  const std::string text = nv::json_to_text(nv::reactor_state_to_value(state)).value();
  constexpr int kRuns = 200;
  const double write_us = micros_per_run(kRuns, [&] {
    auto t = nv::json_to_text(nv::reactor_state_to_value(state));
    // A failed conversion ends the program, since a run cut short would lower the mean.
    if (!t.ok()) std::abort();
  });
  const double read_us = micros_per_run(kRuns, [&] {
    auto v = nv::parse_json(text);
    auto r = nv::reactor_state_from_value(v.value());
    if (!r.ok()) std::abort();
  });
  std::printf("ReactorState, 64 children, 200 connections: %zu bytes of JSON\n", text.size());
  std::printf("  write and print: %.1f us\n", write_us);
  std::printf("  parse and read:  %.1f us\n", read_us);

  nv::KeeperSnap snap;
  // The reactor state goes in as a JSON value, so its whole text is nested in the snapshot's and
  // is parsed again in each run below.
  snap.children = nv::ChildrenSnap{nv::reactor_state_to_value(state), 10, 1};
  snap.windows = {3, 4, 5};
  const std::string snap_text = nv::json_to_text(nv::snapshot_to_value(snap)).value();
  const double snap_us = micros_per_run(kRuns, [&] {
    auto v = nv::parse_json(snap_text);
    auto r = nv::keeper_snap_from_value(v.value());
    if (!r.ok()) std::abort();
  });
  std::printf("KeeperSnap carrying it: parse and read %.1f us\n", snap_us);
  return 0;
}
