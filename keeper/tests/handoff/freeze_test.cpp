// The old keeper's freeze inside one process, on a keeper state built from real parts: the front
// door, a host handle with a reader over a real pipe, windows on socket pairs and the copy
// registry. The table's order, the refusals of each step and how far the stages got.
#include "keeper/handoff/freeze.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/io.h"
#include "host_proc/reader.h"
#include "host_proc/supervisor.h"
#include "keeper/host_copies.h"
#include "keeper/server/state.h"

namespace nv {
namespace {

using namespace std::chrono_literals;

// Holds a keeper state and the resources it points to. The state keeps only raw numbers for the
// lock and the listener, so the descriptors here must stay open for as long as the state is used.
struct FrozenKeeper {
  std::shared_ptr<KeeperState> state = std::make_shared<KeeperState>();
  UniqueFd lock;
  UniqueFd listener;
  // The far ends of the windows' socket pairs, kept so that no window sees its peer hang up during
  // a test.
  std::vector<UniqueFd> window_peers;
  HandoverTiming timing;

  FrozenKeeper() {
    auto door = open_front_door("0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(door.ok()) << door.message();
    state->door = std::make_shared<FrontDoor>(std::move(*door));
    state->copies = new_copy_registry("/nonexistent", std::nullopt);
    state->host = new_host_handle();
    lock = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto pair = make_socket_pair();
    // Only the first end is kept; the other closes when the constructor returns. The freeze needs
    // an open descriptor here, not a working connection.
    listener = std::move(pair->first);
    state->lock_fd = lock.get();
    state->listener_fd = listener.get();
    state->info.version = "0.0.1-test";
    // No accept loop runs here: it would have acknowledged the pause at once.
    state->acknowledge.store(true);
    // The requests and copies waits are the ones that tests let run out, so they are short. The
    // other two are upper limits on steps expected to succeed.
    timing.requests = 100ms;
    timing.door = 3s;
    timing.host_reader = 3s;
    timing.copies = 100ms;
  }
  // A failed ASSERT returns from the test before its undo call, so the door is resumed here as
  // well, before the members are destroyed.
  ~FrozenKeeper() { resume_front_door(*state->door->state); }

  // A failed ASSERT in here ends only this helper, not the calling test.
  void attach_window() {
    auto pair = make_socket_pair();
    window_peers.push_back(std::move(pair->second));
    auto shared = state->shared.lock();
    auto outbox = start_window_outbox(state->threads, std::move(pair->first), [](WindowOutbox*) {});
    ASSERT_TRUE(outbox.ok());
    (*shared)->windows.push_back(AttachedWindow{(*shared)->next_window_id++, std::move(*outbox)});
  }
};

TEST(Freeze, AnEmptyKeeperPassesLockSocketAndDoorOnly) {
  FrozenKeeper k;
  HandoffStages stages;
  auto frozen = freeze_for_handoff(*k.state, stages, std::nullopt, k.timing);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  // With no host and no windows the table is the lock at 0, the listener at 1 and the door's
  // listener at 2. The numbers in the snapshot are indexes into this table, not descriptor
  // numbers.
  EXPECT_EQ(frozen->fds.size(), 3u);
  EXPECT_TRUE(frozen->blobs.empty());
  EXPECT_TRUE(frozen->snap["host"].is_null());
  EXPECT_TRUE(frozen->snap["children"].is_null());
  EXPECT_EQ(frozen->snap["lock"], 0);
  EXPECT_EQ(frozen->snap["sock"], 1);
  EXPECT_EQ(frozen->snap["door"]["listener"], 2);
  EXPECT_EQ(frozen->snap["door"]["token"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(frozen->snap["protocol"], 1);
  EXPECT_EQ(frozen->snap["from_pid"], ::getpid());
  EXPECT_TRUE(stages.handing_over && stages.door_paused && stages.host_reader_paused &&
              stages.children_frozen && stages.copies_frozen);
  EXPECT_TRUE(k.state->copies->state.lock_ignoring_poison()->frozen);
  // No entry may sit on standard input, output or error, and each must close on exec.
  for (const auto& fd : frozen->fds) {
    EXPECT_GE(fd.get(), 3);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }

  undo_handoff_stages(*k.state, stages);
  EXPECT_FALSE(k.state->handing_over.load());
  EXPECT_FALSE(k.state->copies->state.lock_ignoring_poison()->frozen);
  EXPECT_FALSE(k.state->door->state->pausing.load());
}

TEST(Freeze, ARunningHostAndTwoWindowsFollowTheDoorInTheTable) {
  FrozenKeeper k;
  auto out = make_pipe();
  auto in = make_pipe();
  ASSERT_TRUE(out.ok() && in.ok());
  auto reader = new_host_reader(std::move(out->read));
  {
    // The inner block releases the fields lock before the freeze has to look at the same fields.
    auto fields = k.state->host->fields.lock();
    HostFields& f = **fields;
    f.running = true;
    HostProcess process;
    process.kind = HostProcess::Kind::kAdopted;
    // The test's own pid is certain to be alive, so no child has to be started.
    process.pid = ::getpid();
    process.stdin_fd = std::move(in->write);
    f.process = std::move(process);
    f.reader = reader;
    f.listen = HostInfo{4321, "host-token"};
  }
  // The supervisor's side of the reader: reads lines until it is stopped.
  std::thread supervisor([reader] {
    while (read_host_line(*reader).ok()) {
    }
  });
  // The newline completes "line", which the supervisor thread takes; "partial" has no newline and
  // stays pending in the reader.
  ASSERT_TRUE(write_all_fd(out->write.get(), "line\npartial").ok());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Freezing earlier could catch "line" still undelivered, and the blob would then differ from
  // "partial".
  while (reader->state.lock_ignoring_poison()->pending_bytes() != "partial") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader never read the output";
    std::this_thread::sleep_for(1ms);
  }
  k.attach_window();
  k.attach_window();

  HandoffStages stages;
  auto frozen = freeze_for_handoff(*k.state, stages, std::nullopt, k.timing);
  ASSERT_TRUE(frozen.ok()) << frozen.message();
  // Three fixed entries, the host's stdin and stdout at 3 and 4, then two windows at 5 and 6 make
  // seven.
  EXPECT_EQ(frozen->fds.size(), 7u);
  ASSERT_EQ(frozen->blobs.size(), 1u);
  const auto& host = frozen->snap["host"];
  EXPECT_EQ(host["stdin"], 3);
  EXPECT_EQ(host["stdout"], 4);
  // This is an index into the blobs, not a byte count.
  EXPECT_EQ(host["buffered"], 0);
  EXPECT_EQ(host["pid"], ::getpid());
  EXPECT_EQ(host["info"]["port"], 4321);
  EXPECT_EQ(frozen->snap["windows"], nlohmann::json::array({5, 6}));
  // What the reader had read and not delivered travels, byte for byte.
  EXPECT_EQ(frozen->blobs[0], "partial");

  // The undo comes first so that the reader can run again. The write then completes the pending
  // line, and closing the write end gives the loop its end of input; joining before that would
  // wait forever.
  undo_handoff_stages(*k.state, stages);
  ASSERT_TRUE(write_all_fd(out->write.get(), "-end\n").ok());
  out->write.reset();
  supervisor.join();
}

TEST(Freeze, EachStepRefusesWithItsTextAndLeavesItsStageUnset) {
  struct Case {
    std::string name;
    std::function<void(FrozenKeeper&)> arrange;
    std::string text;
    // How many stages, in the order of the array below, are set when the freeze refuses. With 2,
    // handing_over and door_paused are true and the other three false; with 5, the refusal comes
    // after the last stage.
    int stages_set;
  } cases[] = {
      {"request in hand", [](FrozenKeeper& k) { k.state->in_flight.store(1); },
       "a control request did not finish in time", 1},
      {"host starting",
       [](FrozenKeeper& k) { k.state->host->fields.lock_ignoring_poison()->running = true; },
       "the host is starting or restarting", 2},
      {"host stopping",
       [](FrozenKeeper& k) { k.state->host->fields.lock_ignoring_poison()->stopping = true; },
       "the host is being stopped or swapped", 2},
      {"state poisoned", [](FrozenKeeper& k) { k.state->shared.poison_for_test(); },
       "keeper state poisoned", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh keeper, because what it arranges, such as a poisoned lock, would
    // spoil the next one.
    FrozenKeeper k;
    c.arrange(k);
    HandoffStages stages;
    auto frozen = freeze_for_handoff(*k.state, stages, std::nullopt, k.timing);
    ASSERT_FALSE(frozen.ok());
    EXPECT_EQ(frozen.message(), c.text);
    bool set[] = {stages.handing_over, stages.door_paused, stages.host_reader_paused,
                  stages.children_frozen, stages.copies_frozen};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(set[i], i < c.stages_set) << "stage " << i;
    undo_handoff_stages(*k.state, stages);
    EXPECT_FALSE(k.state->door->state->pausing.load());
  }
}

TEST(Freeze, AHostCopyBeingWrittenStopsTheFreezeAfterTheChildren) {
  FrozenKeeper k;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // The registry lock is held on another thread, and the freeze starts only once holding shows
  // that it is taken.
  std::thread writer([&] {
    auto held = k.state->copies->state.lock_ignoring_poison();
    holding.store(true);
    while (!release.load()) std::this_thread::sleep_for(5ms);
  });
  while (!holding.load()) std::this_thread::sleep_for(1ms);
  HandoffStages stages;
  auto frozen = freeze_for_handoff(*k.state, stages, std::nullopt, k.timing);
  // The writer is released and joined before the first ASSERT, since returning with a joinable
  // thread would terminate the program.
  release.store(true);
  writer.join();
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.message(), "a host copy was still being written");
  EXPECT_TRUE(stages.handing_over && stages.door_paused && stages.host_reader_paused &&
              stages.children_frozen);
  EXPECT_FALSE(stages.copies_frozen);
  undo_handoff_stages(*k.state, stages);
}

}  // namespace
}  // namespace nv
