// Pure parts of the host area: the ready line, the back-off, version texts, the marker line, nvm
// folders and the lookup's texts.
#include <gtest/gtest.h>

#include "host_proc/node_lookup.h"
#include "host_proc/supervisor.h"
#include "support.h"

namespace nv::test {
namespace {

// Readiness needs the JSON boolean true: the number 1 and the string "true" give nullopt, as do
// input that isn't an object and an object without the key. Port and token are then lenient, and a
// wrong type falls back to 0 or an empty string instead of rejecting the line.
TEST(ParseReadyLine, TakesPortAndTokenOfAReadyObjectOnly) {
  struct Case {
    const char* json;
    std::optional<HostInfo> info;
  };
  // An integer port beyond 16 bits keeps its low 16 bits, so 65537 gives 1 and 70000 gives 70000 -
  // 65536 = 4464. A negative port gives 0 and does not wrap to 65535.
  const Case cases[] = {
      {R"({"ready":true,"port":43117,"token":"abc"})", HostInfo{43117, "abc"}},
      {R"({"ready":true})", HostInfo{0, ""}},
      {R"({"ready":true,"port":65537,"token":"t"})", HostInfo{1, "t"}},
      {R"({"ready":true,"port":70000})", HostInfo{4464, ""}},
      {R"({"ready":true,"port":-1,"token":7})", HostInfo{0, ""}},
      {R"({"ready":true,"port":"80","token":null})", HostInfo{0, ""}},
      {R"({"ready":true,"port":1.5,"extra":[1]})", HostInfo{0, ""}},
      {R"({"ready":"true","port":1})", std::nullopt},
      {R"({"ready":1,"port":1})", std::nullopt},
      {R"({"ready":false,"port":1})", std::nullopt},
      {R"({"port":1,"token":"t"})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ready_line(nlohmann::json::parse(c.json)), c.info) << c.json;
  }
}

// The wait is 200 ms doubled n times: n = 4 gives 3200, and n = 5 would give 6400, so the 5000 cap
// applies. The n = 40 row guards against overflow, since 200 doubled 40 times does not fit in 32
// bits.
TEST(HostTiming, TheBackOffDoublesUpToItsCap) {
  HostTiming t;
  const std::pair<unsigned, int> cases[] = {{0, 200},  {1, 400},  {2, 800},  {3, 1600},
                                            {4, 3200}, {5, 5000}, {6, 5000}, {40, 5000}};
  for (auto [n, ms] : cases) EXPECT_EQ(t.backoff(n).count(), ms) << n;
  // These are the defaults of a plain HostTiming. fast_timing() replaces the three below but not
  // long_run, so tests that use it still run with 30 s here.
  EXPECT_EQ(t.long_run, 30s);
  EXPECT_EQ(t.stop_grace, 3s);
  EXPECT_EQ(t.stop_step, 50ms);
  EXPECT_EQ(t.adopted_exit_wait, 10s);
}

TEST(ParseNodeVersion, KeepsEveryPieceThatIsANumber) {
  struct Case {
    std::string text;
    std::vector<uint32_t> numbers;
  };
  // Pieces between dots that are not a 32-bit number are dropped without failing the rest, so
  // positions can shift: "22.x.4" gives {22, 4}. Leading blanks and lower-case v's are skipped,
  // but "V22" is not a number and is lost. A plus sign is accepted and a minus is not; 4294967296
  // is one too large.
  const Case cases[] = {
      {"22.3.0", {22, 3, 0}}, {"v22.3.0", {22, 3, 0}}, {"  vv18.19.1\n", {18, 19, 1}},
      {"22.x.4", {22, 4}},    {"system", {}},          {"", {}},
      {"V22.1", {1}},         {"+22.+3.-1", {22, 3}},  {"4294967295.4294967296", {4294967295u}},
      {"22..1", {22, 1}},     {"022.01", {22, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_version(c.text), c.numbers) << c.text;
}

TEST(ParseNodeMarker, TheFirstMarkerLineDecides) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // The marker, colon included, must open its line after optional blanks. An empty path on the
  // first marker line ends the search even if a later one is good. /bin/sh stands for a path that
  // exists; one that doesn't exist gives nullopt.
  const Case cases[] = {
      {"__QV_NODE__:/bin/sh\n", "/bin/sh"},
      {"hello\r\n  __QV_NODE__:  /bin/sh \r\nrest", "/bin/sh"},
      {"__QV_NODE__:\n__QV_NODE__:/bin/sh\n", std::nullopt},
      {"__QV_NODE__:/no/such/node", std::nullopt},
      {"x__QV_NODE__:/bin/sh", std::nullopt},
      {"__QV_NODE__/bin/sh", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_marker(c.text), c.path) << c.text;
}

// Versions compare number by number, so 22.10 is above 22.1, which a text comparison of "v22.10.0"
// and "v22.1.0" would not guarantee for other digits. "system" has no numbers and is left out.
// Only the version folders are created, so an entry is listed even though its bin/node does not
// exist.
TEST(ListNvmVersions, NewestFirstWithALongerVersionNewerThanItsPrefix) {
  TempDir dir;
  for (const char* name : {"v20.11.0", "v22.1.0", "v22.10.0", "v22.10", "system", "v22.10.0.1"}) {
    std::filesystem::create_directories(dir / name);
  }
  std::vector<std::string> names;
  for (const auto& e : list_nvm_versions(dir.path())) {
    // Removes the temporary folder and the slash after it, leaving a name that is the same on
    // every run.
    names.push_back(e.node.substr(dir.path().size() + 1));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"v22.10.0.1/bin/node", "v22.10.0/bin/node", "v22.10/bin/node",
                                      "v22.1.0/bin/node", "v20.11.0/bin/node"}));
  EXPECT_TRUE(list_nvm_versions(dir / "missing").empty());
}

TEST(NodeLookupTexts, TheFixedPlacesAndTheMessages) {
  EXPECT_EQ(NodeLookupConfig{}.fixed_paths,
            (std::vector<std::string>{"/opt/homebrew/bin/node", "/usr/local/bin/node",
                                      "/opt/local/bin/node", "/usr/bin/node"}));
  EXPECT_EQ(NodeLookupConfig{}.time_limit, 5s);
  EXPECT_EQ(node_too_old_message("/x/node", "v18.1.0"),
            "Node 22 or newer is required, but /x/node is v18.1.0.\nyour distribution's package "
            "manager, or switch to 22 or newer with nvm or mise, then restart the app.");
  EXPECT_EQ(
      node_not_found_message({"login shell PATH", "/a"}),
      "Could not find Node.js. Norvanta requires Node 22 or newer.\nCheck with `node "
      "--version` in a terminal, and if it is missing, install it with your distribution's "
      "package manager (for example, `apt install nodejs`) or from "
      "https://nodejs.org/en/download, then restart the app.\nLooked in: login shell PATH, /a");
}

}  // namespace
}  // namespace nv::test
