/*
 * Sends one JSON line to the keeper's Unix socket and reads one line back, turning transport
 * failures and refusals alike into an Error; the peer's user is checked before anything is
 * written.
 */
#include "keeper/client.h"

#include "base/json_read.h"
#include "keeper/wire.h"

namespace nv {
namespace {

constexpr unsigned kProbeTimeoutSecs = 2;

}  // namespace

std::string closed_without_answer() {
  return "the keeper closed the connection without answering";
}

Result<nlohmann::json> keeper_request(const std::string& sock_path, const nlohmann::json& request,
                                      unsigned timeout_secs) {
  auto conn = connect_unix(sock_path);
  if (!conn.ok()) {
    return Error("cannot reach the keeper at " + sock_path + ": " + conn.message(),
                 conn.error().os_code());
  }
  UniqueFd fd = std::move(conn).value();
  // Whatever listens at the path gets the window's requests and hands back host tokens: it must
  // be our own user's keeper.
  if (auto peer = check_peer_same_user(fd.get()); !peer.ok()) {
    return Error("cannot reach the keeper at " + sock_path +
                 ": the socket is served by another user (" + peer.message() + ")");
  }
  // A zero timeout on a socket means waiting forever, so a caller's 0 is raised to one second.
  if (auto t = set_socket_timeouts(fd.get(), timeout_secs == 0 ? 1 : timeout_secs); !t.ok()) {
    return std::move(t).error();
  }
  if (auto w = write_json_line(fd.get(), request); !w.ok()) {
    return Error("the keeper did not take the request: " + w.message(), w.error().os_code());
  }
  ConnectionReader reader(std::move(fd));
  auto line = read_request_line(reader);
  if (!line.ok()) {
    return Error("the keeper did not answer: " + line.message(), line.error().os_code());
  }
  // A successful read without a line means the connection ended before an answer came.
  if (!line->has_value()) return Error(closed_without_answer());
  auto answer = parse_json(**line);
  if (!answer.ok()) return Error("the keeper's answer is not JSON: " + answer.message());
  nlohmann::json& a = *answer;
  // Only a boolean true in "ok" is success, and the whole answer is returned.
  // {"ok":false,"error":"busy"} fails with "busy"; a non-object, or an object lacking both, gets
  // the general text below.
  if (a.is_object()) {
    auto ok = a.find("ok");
    if (ok != a.end() && ok->is_boolean() && ok->get<bool>()) return std::move(answer).value();
    auto err = a.find("error");
    if (err != a.end() && err->is_string()) return Error(err->get<std::string>());
  }
  return Error("the keeper refused");
}

// Any error counts as not answering, including a refusal of the status request.
bool keeper_is_answering(const std::string& sock_path) {
  return keeper_request(sock_path, nlohmann::json{{"op", "status"}}, kProbeTimeoutSecs).ok();
}

}  // namespace nv
