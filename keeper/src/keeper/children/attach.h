// Attach streams and child input: a connection becoming a stream's reader, the host's bytes
// becoming the child's input (raw for a pty, whole lines for pipes, within 8 MiB), reading a
// child's output into its buffers, and delivering held output to the reader. Service thread only.
#pragma once

#include <cstdint>

#include "keeper/children/reactor.h"

namespace nv::children {

// Makes the connection the reader of the child's stream and queues the attach reply; an older
// reader of that stream is dropped at once.
void attach_reader(Reactor& r, uint64_t conn_id, uint64_t child, ChildStream stream);

// Moves the attach connection's unread bytes into its child's input queue. end_of_input: the host
// has stopped sending, so a pipes child's last line is taken even without its line feed.
void take_child_input(Reactor& r, uint64_t conn_id, bool end_of_input);

// Whether the stream's reader slot names a live attach connection reading that stream (an
// adopted slot may name a connection that no longer exists).
bool has_live_reader(const Reactor& r, uint64_t child, ChildStream stream);

// How many bytes may be read from the child's stream now (at most want); 0 leaves it unpolled.
size_t child_read_room(const Reactor& r, uint64_t child, ChildStream stream, size_t want);

// Reads up to 16 chunks of the child's stream into its buffer; the end of the stream closes it.
void read_child_output(Reactor& r, uint64_t child, ChildStream stream);

// Sends the reader what its buffer allows, straight from the buffer; may close the connection.
void deliver_to_reader(Reactor& r, uint64_t conn_id);

}  // namespace nv::children
