// The keeper's host callbacks in process: what each host status does to the published status,
// the host's reports, the door's target and the log, and which report wins when a line carries
// several.
#include "keeper/server/host_callbacks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "keeper/front_door.h"
#include "state_fixture.h"

namespace nv {
namespace {

using namespace std::chrono_literals;
using test::Fixture;

// Standard error sent to a file for as long as the object lives.
class StderrCapture {
 public:
  // The old descriptor is duplicated before descriptor 2 is replaced, as it could not be brought
  // back otherwise. The file is truncated on opening, so the same path can serve row after row.
  explicit StderrCapture(const std::string& path) : path_(path), saved_(::dup(2)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Everything written so far; standard error goes back to where it was.
  std::string take() {
    // Standard error is put back before the file is read, so nothing can be added to the text
    // afterwards.
    restore();
    auto text = read_file(path_);
    return text.ok() ? *text : std::string();
  }

 private:
  // Both take() and the destructor come here. After the first call saved_ is -1 and a second call
  // does nothing, so a descriptor number reused in the meantime is not closed by mistake.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_;
};

// Adds a real front door on a port chosen at run time, which is why expected addresses are built
// from the door instead of written out.
struct DoorFixture : Fixture {
  DoorFixture() {
    auto door = open_front_door("door-token");
    EXPECT_TRUE(door.ok()) << door.message();
    state->door = std::make_shared<FrontDoor>(std::move(*door));
  }
  std::optional<uint16_t> target() { return (*state->door->state->lock.lock())->target; }
  std::string door_address() { return "ws://127.0.0.1:" + std::to_string(state->door->port); }
};

// The rows run in order on one state, so each starts from what the last one published. A ready row
// sets the door's target and the next row, restarting or failed, has to clear it again.
TEST(HostCallbacks, EachStatusPublishesMovesTheDoorAndLogs) {
  DoorFixture f;
  auto events = new_keeper_events(f.state);
  struct Row {
    std::string name;
    HostStatus status;
    HostState published;
    std::optional<uint16_t> target;
    std::string log;
  };
  const std::string mismatch =
      "[keeper] the host's token is not the front door's; clients will be refused\n";
  // A host with another token is still published as ready and still becomes the target; the only
  // difference is the extra log line before the usual one.
  const std::vector<Row> rows = {
      {"ready", HostStatus::ready(4000, "door-token"), HostState::kReady, 4000,
       "[keeper] host ready on port 4000 behind " + f.door_address() + " (pid None)\n"},
      {"restarting", HostStatus::restarting(2), HostState::kRestarting, std::nullopt,
       "[keeper] host restarting (attempt 2)\n"},
      {"ready, another token", HostStatus::ready(4001, "other"), HostState::kReady, 4001,
       mismatch + "[keeper] host ready on port 4001 behind " + f.door_address() + " (pid None)\n"},
      {"failed", HostStatus::failed("agent-host exited (code Some(1))"), HostState::kFailed,
       std::nullopt, "[keeper] host gave up: agent-host exited (code Some(1))\n"},
      {"starting", HostStatus::starting(), HostState::kStarting, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Busy and keeps_agents are set before each status, so that a status which clears them can
      // be told from one which leaves them alone.
      auto shared = f.state->shared.lock();
      (*shared)->busy = true;
      (*shared)->keeps_agents = true;
    }
    StderrCapture log(f.tmp.path() + "/stderr");
    events->on_status(row.status);
    EXPECT_EQ(log.take(), row.log);
    EXPECT_EQ(f.target(), row.target);
    auto shared = f.state->shared.lock();
    const KeeperShared& s = **shared;
    EXPECT_EQ(s.status.state, row.published);
    bool ready = row.published == HostState::kReady;
    if (ready) {
      // The door's address is published, never the host's.
      EXPECT_EQ(s.status.port, f.state->door->port);
      EXPECT_EQ(s.status.token, "door-token");
    }
    EXPECT_EQ(s.busy, ready) << "a status other than ready clears busy";
    EXPECT_EQ(s.keeps_agents, ready ? std::optional<bool>(true) : std::nullopt);
  }
  // The last row was "starting", so the file must have been rewritten since the failed status
  // before it.
  auto json = nlohmann::json::parse(*read_file(f.tmp.path() + "/keeper.json"));
  EXPECT_EQ(json["host"]["state"], "starting");
}

// A line that carries several reports is read as one: swap or drained wins over activity, so in
// the first two rows busy stays false although the line says true. Members of the wrong type and
// values that are not objects are not handled and change nothing.
TEST(HostCallbacks, ReportsTheFirstMatchingMemberWins) {
  Fixture f;
  auto events = new_keeper_events(f.state);
  // A stamp one hour in the past cannot be equal to a fresh one, so any move of since_busy shows.
  const auto old = std::chrono::steady_clock::now() - 1h;
  struct Row {
    std::string report;
    bool handled;
    bool busy_before;
    // Afterwards:
    bool busy;
    std::optional<bool> keeps_agents;
    bool since_busy_moved;
    std::optional<std::string> drain;  // compact text of the stored drain report
    std::string log;
  };
  // since_busy moves on each report of busy and on the change from busy to idle. A report of idle
  // while already idle leaves it, or repeated idle reports would put off the idle stop for ever.
  const std::vector<Row> rows = {
      {R"({"swap":{"keepsAgents":true},"activity":{"busy":true}})", true, false, false, true, false,
       std::nullopt, ""},
      {R"({"drained":null,"activity":{"busy":true}})", true, false, false, std::nullopt, false,
       "null", "[keeper] old host drained: null\n"},
      {R"({"drained":{"cut":3}})", true, false, false, std::nullopt, false, R"({"cut":3})",
       "[keeper] old host drained: {\"cut\":3}\n"},
      {R"({"activity":{"busy":true}})", true, false, true, std::nullopt, true, std::nullopt, ""},
      {R"({"activity":{"busy":true}})", true, true, true, std::nullopt, true, std::nullopt, ""},
      {R"({"activity":{"busy":false}})", true, true, false, std::nullopt, true, std::nullopt, ""},
      {R"({"activity":{"busy":false}})", true, false, false, std::nullopt, false, std::nullopt, ""},
      {R"({"activity":{"busy":"yes"}})", false, false, false, std::nullopt, false, std::nullopt,
       ""},
      {R"({"swap":{"keepsAgents":1}})", false, false, false, std::nullopt, false, std::nullopt, ""},
      {R"([{"drained":1}])", false, false, false, std::nullopt, false, std::nullopt, ""},
      {R"("busy")", false, false, false, std::nullopt, false, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.report);
    {
      auto shared = f.state->shared.lock();
      (*shared)->busy = row.busy_before;
      (*shared)->keeps_agents.reset();
      (*shared)->since_busy = old;
      (*shared)->drain_report.reset();
    }
    StderrCapture log(f.tmp.path() + "/stderr");
    EXPECT_EQ(events->on_report(nlohmann::json::parse(row.report)), row.handled);
    EXPECT_EQ(log.take(), row.log);
    auto shared = f.state->shared.lock();
    const KeeperShared& s = **shared;
    EXPECT_EQ(s.busy, row.busy);
    EXPECT_EQ(s.keeps_agents, row.keeps_agents);
    EXPECT_EQ(s.since_busy != old, row.since_busy_moved);
    // A stored JSON null prints as "null" and so differs from no report at all, which is nullopt.
    EXPECT_EQ(s.drain_report ? std::optional<std::string>(s.drain_report->dump()) : std::nullopt,
              row.drain);
  }
}

TEST(HostCallbacks, AfterAHandOverStatusesChangeNothing) {
  DoorFixture f;
  auto events = new_keeper_events(f.state);
  // Once the hand-over is done the host is no longer this keeper's to describe, so the ready
  // status below must neither set the door's target nor replace the starting state.
  f.state->handed_over = true;
  events->on_status(HostStatus::ready(4000, "door-token"));
  EXPECT_EQ(f.target(), std::nullopt);
  EXPECT_EQ((*f.state->shared.lock())->status.state, HostState::kStarting);
}

}  // namespace
}  // namespace nv
