// The old keeper's side of a take-over, for the tests that take the children service over across
// processes: runs a children service in the data folder given as the first argument, reports
// "ready" on the channel (descriptor 3), freezes the service when told "freeze" and sends its
// snapshot, blobs and descriptors as one frame, then leaves when told "exit", without touching the
// children, as an old keeper does after the commit.
#include <unistd.h>

#include <cstdio>

#include "base/process.h"
#include "handoff_wire.h"
#include "keeper/children/reply.h"
#include "keeper/children/service.h"

using namespace nv;
using namespace nv::children_test;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "handoff peer: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: children_handoff_peer DATA_DIR (channel on descriptor 3)");
  ignore_sigpipe();
  const int channel = 3;
  auto service = start_children_service(argv[1]);
  if (!service.ok()) return fail(service.message());
  if (!send_wire_line(channel, "ready").ok()) return fail("channel closed");
  auto order = recv_wire_line(channel);
  if (!order.ok() || *order != "freeze") return fail("no freeze order");
  auto [tx, rx] = make_reply_channel<Result<FrozenChildren>>();
  if (!send_children_command(*service, ChildrenCommand::Freeze{std::move(tx)}))
    return fail("freeze not sent");
  auto answer = rx.wait_for(std::chrono::seconds(20));
  if (!answer || !answer->ok()) return fail("no snapshot");
  FrozenChildren& frozen = answer->value();
  WireFrame frame{frozen.state, std::move(frozen.blobs), std::move(frozen.descriptors)};
  if (!send_wire_frame(channel, frame).ok()) return fail("frame not sent");
  order = recv_wire_line(channel);
  // Gone without stopping anything: the children now belong to the new keeper.
  ::_exit(order.ok() && *order == "exit" ? 0 : 1);
}
