// The children protocol on children.sock: JSON-line framing, the first request that makes a
// connection a control or an attach connection, the control requests with their replies and exact
// error texts, and the child view. Service thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keeper/children/reactor.h"

namespace nv::children {

// Handles what the connection's rbuf holds: every complete request line of a hello or control
// connection; the child's input of an attach connection. end_of_input: the peer shut down its
// sending side in this read.
void handle_children_request(Reactor& r, uint64_t conn_id, bool end_of_input);

Json child_view(uint64_t n, const Child& child);
Json error_reply(std::string_view message);

// "c" followed by an unsigned 64-bit decimal (one optional leading "+").
std::optional<uint64_t> parse_child_id(const Json* value);
// A signal name of the allowed set, after trimming white space and every leading "SIG".
std::optional<int> parse_signal_name(std::string_view text);
// Some(N) or None.
std::string optional_number_text(const std::optional<int32_t>& value);

// The reader's own description of what is wrong with a request line, or nothing for valid JSON.
std::optional<std::string> json_line_fault(std::string_view line, Json& out);

}  // namespace nv::children
