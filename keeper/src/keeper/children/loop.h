// The children service's poll loop and the connection plumbing around the protocol: one pass of
// the loop, accepting with the same-user check, reading connections, the output phase, closing a
// connection, writing a child's queued input. Service thread only.
#pragma once

#include <memory>

#include "base/result.h"
#include "keeper/children/reactor.h"

namespace nv::children {

enum class CloseHow {
  kShutDownFirst,  // finished or refused: the write side is shut down before the close
  kLost,           // failed: a Lines reader's partly sent line is rewound for the next reader
};

void close_children_connection(Reactor& r, uint64_t id, CloseHow how);

// Removes a connection without a word: its socket is shut down both ways and closed (a replaced
// reader, or a reader of a removed child).
void drop_connection(Reactor& r, uint64_t id);

// Writes queued input to the child; closes a pipes child's stdin once asked and drained.
void flush_child_stdin(Child& child);

// Sends the queue until done (true), the socket is full (false) or an error.
Result<bool> flush_connection_output(int fd, ByteQueue& wbuf);

// Appends the compact JSON text of value and a line feed to the connection's queue.
void queue_json(Conn& c, const Json& value);

// The output phase of a pass: every connection's queued bytes, then its reader's delivery.
void run_output_phase(Reactor& r);

// One pass of the loop.
void run_pass(Reactor& r);

// A close-on-exec, non-blocking pipe.
Result<Pipe> make_wake_pipe();

// Starts the thread "keeper-children" running the loop over the reactor.
Result<void> spawn_children_thread(std::unique_ptr<Reactor> reactor);

}  // namespace nv::children
