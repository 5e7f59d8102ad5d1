// The Node.js lookup with real processes: fake login shells, fake homes with version-manager
// folders and fake node scripts under private temporary folders (HOME, SHELL and the fixed places
// are injected, so nothing depends on this machine), the real Node 22 found and run, the system's
// Node 20 refused, and hanging probes ended with their process groups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "fake_machine.h"

namespace nv::test {
namespace {

// Builds a FakeMachine for each scenario, hands its config to a NodeLookup, asks for the launch
// command and compares the program taken, or the error text, with what the search order should
// give. The nodes and shells write to log files, so runs() and shell_runs() also show what was
// executed and how often. config() copies the environment, so shell(), use_home() and set_env()
// have to come before it, while files on the fake machine may still appear or vanish afterwards.
// Two tests leave the fakes behind: one starts a host on a real Node 22, the other offers the
// system's own node.
TEST(NodeLookup, TheLoginShellIsAskedFirst) {
  struct Case {
    std::string name;
    std::string shell_body;  // "@NODE@" stands for the shell's node
    bool shell_node_taken;
  };
  // Where the shell's answer is not usable, the fixed node must win. The second case exits with 3
  // unless it gets -ilc, TERM=dumb and CI=1, so a wrong call yields no marker and fails. It then
  // runs the lookup's own command from $2 with @DIR@ first on the PATH. In the fourth case the
  // first marker names a missing file, and the good second one must not be used instead.
  const Case cases[] = {
      {"a profile greeting, then the marker", "echo 'Welcome back'\necho '__QV_NODE__:@NODE@'",
       true},
      {"a real shell running the exact command",
       "[ \"$1\" = -ilc ] && [ \"$TERM\" = dumb ] && [ \"$CI\" = 1 ] || exit 3\n"
       "echo 'profile says hi'\nPATH=@DIR@:$PATH\nexport PATH\nexec /bin/sh -c \"$2\"",
       true},
      {"blanks and CRLF around the marker line", "printf '  __QV_NODE__: @NODE@  \\r\\n'", true},
      {"only the first marker line counts",
       "echo '__QV_NODE__:@DIR@/missing'\necho '__QV_NODE__:@NODE@'", false},
      {"no node on the shell's PATH", "echo '__QV_NODE__:'", false},
      {"output that is not UTF-8", "printf 'caf\\377\\n__QV_NODE__:@NODE@\\n'", false},
      {"no marker at all", "echo 'nothing to see'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    std::string shell_node = m.node("shellbin/node", "v22.5.0");
    std::string fixed_node = m.node("fixed/node", "v22.0.0");
    std::string body = c.shell_body;
    for (auto [from, to] : {std::pair<std::string, std::string>{"@NODE@", shell_node},
                            {"@DIR@", m.path("shellbin")}}) {
      // Searches from the start after each replacement. It ends because the paths put in do not
      // contain the placeholder themselves.
      for (size_t at; (at = body.find(from)) != std::string::npos;)
        body.replace(at, from.size(), to);
    }
    m.shell(body);
    NodeLookup lookup(m.config({fixed_node}));
    EXPECT_EQ(taken(lookup.find_node_and_command("/h/main.mjs", {})),
              c.shell_node_taken ? shell_node : fixed_node);
    // One run even where the answer was of no use: a bad answer is not asked for again.
    EXPECT_EQ(m.shell_runs(), 1);
  }
}

TEST(NodeLookup, AShellThatCannotRunIsSkipped) {
  FakeMachine m;
  std::string fixed_node = m.node("fixed/node", "v23.1.0");
  // In order: no SHELL at all, a file that does not exist, a folder (the one holding fixed_node)
  // and a name that is not valid UTF-8.
  const std::optional<std::string> shells[] = {std::nullopt, m.path("no-such-shell"),
                                               m.path("fixed"), std::string("sh\xFF")};
  // The script names /bin/sh, so if it were run in spite of its mode 0644, the lookup would have a
  // candidate ahead of fixed_node.
  write_file(m.path("not-exec"), "#!/bin/sh\necho '__QV_NODE__:/bin/sh'\n", 0644);
  for (const auto& shell : shells) {
    m.set_env("SHELL", shell);
    // A new lookup for each shell, since a lookup keeps the environment copied into its config and
    // remembers a success.
    NodeLookup lookup(m.config({fixed_node}));
    EXPECT_EQ(taken(lookup.find_node_and_command("/m", {})), fixed_node);
  }
  m.set_env("SHELL", m.path("not-exec"));
  NodeLookup lookup(m.config({fixed_node}));
  EXPECT_EQ(taken(lookup.find_node_and_command("/m", {})), fixed_node);
}

TEST(NodeLookup, CandidatesAreTriedInTheirOrder) {
  FakeMachine m;
  m.use_home();
  std::string shell_node = m.node("shellbin/node", "v18.19.1");
  m.shell("echo '__QV_NODE__:" + shell_node + "'");
  // f2/node is just a path with no file behind it. It must be passed over without a run, so the
  // expected log goes from fixed[0] straight to fixed[2].
  std::vector<std::string> fixed = {m.node("f1/node", "v18.0.0"), m.path("f2/node"),
                                    m.node("f3/node", "v16.0.0")};
  const std::string h = m.home();
  // Listed in the order the lookup must follow: the four single places first, then the nvm folders
  // from 22.10.0 down to 20.11.0.
  const std::vector<std::string> home_places = {
      ".volta/bin/node",
      ".local/share/mise/shims/node",
      ".asdf/shims/node",
      ".local/bin/node",
      ".nvm/versions/node/v22.10.0/bin/node",
      ".nvm/versions/node/v22.1.0/bin/node",
      ".nvm/versions/node/v20.11.0/bin/node",
  };
  // Every home node answers v18.2.0, even the one in the folder v22.10.0: what the node says
  // decides, not the name of its folder.
  for (const auto& place : home_places) m.node("home/" + place, "v18.2.0");
  std::filesystem::create_directories(h + "/.nvm/versions/node/system");  // not a version

  NodeLookup lookup(m.config(fixed));
  // All too old: every existing candidate is run once, in order, and the first one is named.
  EXPECT_EQ(error_of(lookup.find_node_and_command("/m", {})),
            "Node 22 or newer is required, but " + shell_node +
                " is v18.19.1.\nyour distribution's package manager, or switch to 22 or newer "
                "with nvm or mise, then restart the app.");
  // A fake node logs its own path and its arguments, so comparing the whole list checks the order,
  // the single run of each node and the exact --version argument together.
  std::vector<std::string> expected = {shell_node + " --version", fixed[0] + " --version",
                                       fixed[2] + " --version"};
  for (const auto& place : home_places) expected.push_back(h + "/" + place + " --version");
  EXPECT_EQ(m.runs(), expected);
  EXPECT_EQ(lookup.remembered_path(), std::nullopt);
}

TEST(NodeLookup, TheNotFoundMessageListsEveryPlaceLookedIn) {
  FakeMachine m;
  std::vector<std::string> fixed = {m.path("a/node"), m.path("b/node"), m.path("c/node"),
                                    m.path("d/node")};
  // The login shell is listed as a place looked in although SHELL is not set here.
  const std::string head =
      "Could not find Node.js. Norvanta requires Node 22 or newer.\nCheck with `node --version` "
      "in a terminal, and if it is missing, install it with your distribution's package manager "
      "(for example, `apt install nodejs`) or from https://nodejs.org/en/download, then restart "
      "the app.\nLooked in: login shell PATH, " +
      fixed[0] + ", " + fixed[1] + ", " + fixed[2] + ", " + fixed[3];
  // Without a usable HOME only the fixed places are looked at.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(m.home() + "\xFF")}) {
    // Unset, empty and not valid UTF-8 must all give exactly `head`, with no home place added to
    // the list.
    m.set_env("HOME", home);
    NodeLookup lookup(m.config(fixed));
    EXPECT_EQ(error_of(lookup.find_node_and_command("/m", {})), head);
  }
  // With one, its places follow, nvm versions newest first even without a node inside.
  m.use_home();
  // The older version's folder is made first, yet v22.1.0 must be listed before it, so the order
  // comes from the versions and not from when the folders were made.
  std::filesystem::create_directories(m.home() + "/.nvm/versions/node/v20.11.0");
  std::filesystem::create_directories(m.home() + "/.nvm/versions/node/v22.1.0");
  // The earlier lookups hold copies of the environment without this HOME, so a new one is needed.
  NodeLookup lookup(m.config(fixed));
  const std::string h = m.home();
  EXPECT_EQ(error_of(lookup.find_node_and_command("/m", {})),
            head + ", " + h + "/.volta/bin/node, " + h + "/.local/share/mise/shims/node, " + h +
                "/.asdf/shims/node, " + h + "/.local/bin/node, " + h +
                "/.nvm/versions/node/v22.1.0/bin/node, " + h +
                "/.nvm/versions/node/v20.11.0/bin/node");
}

TEST(NodeLookup, VersionChecksDecideWhichCandidateIsTaken) {
  struct Case {
    std::string name;
    // Place "s" is what the login shell names and "f" is the one fixed path, so "s" is tried
    // first.
    std::vector<std::pair<std::string, std::string>> nodes;  // place, answer ("-" for a folder,
                                                             // "!" for a file without x bit)
    std::string taken;
  };
  // A candidate that runs is refused when its answer is a version below 22. An answer with no
  // version in it, such as nothing or "system", does not count against the node, so "s" is taken
  // there although "f" is a plain v22.0.0.
  const Case cases[] = {
      {"an old shell node gives way to a new fixed one",
       {{"s", "v18.19.1"}, {"f", "v22.0.0"}},
       "f"},
      {"a node that prints nothing is taken", {{"s", ""}, {"f", "v22.0.0"}}, "s"},
      {"a version text without numbers is taken", {{"s", "system"}, {"f", "v22.0.0"}}, "s"},
      {"a later major version is taken", {{"s", "v24.1.0"}, {"f", "v22.0.0"}}, "s"},
      {"a folder is not a usable node", {{"s", "-"}, {"f", "v22.0.0"}}, "f"},
      {"a file that cannot be run is not a usable node", {{"s", "!"}, {"f", "v22.0.0"}}, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    std::map<std::string, std::string> paths;
    for (const auto& [place, answer] : c.nodes) {
      std::string p = m.path(place + "/node");
      if (answer == "-") {
        // The folder takes the node's own path. Folders normally carry execute bits too, so a
        // permission check alone would not rule it out.
        std::filesystem::create_directories(p);
      } else if (answer == "!") {
        // The script would answer v22.0.0 if it ran, so its mode is the one thing that rules it
        // out.
        write_file(p, "#!/bin/sh\necho v22.0.0\n", 0644);
      } else {
        m.node(place + "/node", answer);
      }
      paths[place] = p;
    }
    m.shell("echo '__QV_NODE__:" + paths["s"] + "'");
    NodeLookup lookup(m.config({paths["f"]}));
    EXPECT_EQ(taken(lookup.find_node_and_command("/m", {})), paths[c.taken]);
    // What is remembered is the node that passed, not the first one tried: for v18.19.1 and then
    // v22.0.0 it is the path of "f".
    EXPECT_EQ(lookup.remembered_path(), std::optional<std::string>(paths[c.taken]));
  }
}

TEST(NodeLookup, TheSpecRunsTheScriptWithTheHostArguments) {
  FakeMachine m;
  std::string node = m.node("n/node", "v22.3.0");
  NodeLookup lookup(m.config({node}));
  // The byte FF in the script path is not valid UTF-8. It must come out as the replacement
  // character, EF BF BD, and not make the lookup fail.
  auto result = lookup.find_node_and_command("/hosts/abc/main\xFF.mjs", {"--db", "/d/store.db"});
  ASSERT_TRUE(std::holds_alternative<LaunchSpec>(result));
  // The order of the arguments is part of the check: the script, then the lookup's own --port 0
  // and --watch-parent, then the caller's arguments.
  EXPECT_EQ(std::get<LaunchSpec>(result),
            (LaunchSpec{node,
                        {"/hosts/abc/main\xEF\xBF\xBD.mjs", "--port", "0", "--watch-parent", "--db",
                         "/d/store.db"},
                        {}}));
}

TEST(NodeLookup, ASuccessIsRememberedAndAFailureIsNot) {
  FakeMachine m;
  // The marker is there but empty, so the shell is counted each time it is asked and the answer
  // has to come from the fixed path.
  m.shell("echo '__QV_NODE__:'");
  std::string node_path = m.path("n/node");
  NodeLookup lookup(m.config({node_path}));
  EXPECT_EQ(error_of(lookup.find_node_and_command("/m", {})).rfind("Could not find Node.js", 0),
            0u);
  EXPECT_EQ(m.shell_runs(), 1);

  m.node("n/node", "v22.3.0");
  EXPECT_EQ(taken(lookup.find_node_and_command("/m", {})), node_path);
  // The second run shows that the failure was not kept: the search began again from the shell. The
  // node's log has one entry because its file did not exist during the first search.
  EXPECT_EQ(m.shell_runs(), 2);
  EXPECT_EQ(m.runs().size(), 1u);

  // Later calls run nothing, even when that node has gone since.
  std::filesystem::remove(node_path);
  // Another script and another argument: the path is what is remembered, and the rest of the
  // command is built anew for each call.
  auto again = lookup.find_node_and_command("/other.mjs", {"x"});
  ASSERT_TRUE(std::holds_alternative<LaunchSpec>(again));
  EXPECT_EQ(std::get<LaunchSpec>(again).program, node_path);
  EXPECT_EQ(std::get<LaunchSpec>(again).args,
            (std::vector<std::string>{"/other.mjs", "--port", "0", "--watch-parent", "x"}));
  EXPECT_EQ(m.shell_runs(), 2);
  EXPECT_EQ(m.runs().size(), 1u);
}

TEST(NodeLookup, AHangingShellIsEndedWithItsGroupAfterTheLimit) {
  // The shell leaves behind a child that ignores SIGTERM and sleeps 60 s, while the check waits 30
  // s for the group to empty. The child cannot end by itself in that time, so passing means the
  // group was ended by more than SIGTERM.
  check_hanging_shell(kProbeLimit);
}

TEST(NodeLookup, AHangingNodeIsEndedWithItsGroupAndNotTaken) {
  FakeMachine m;
  std::string good = m.node("good/node", "v22.0.0");
  std::string hanging = m.path("hang/node");
  // The ignored SIGTERM stays ignored across exec, so the background sleep does not react to it
  // either. The pid is written first because it is also the group id looked up below.
  write_file(hanging,
             "#!/bin/sh\necho $$ > " + m.path("node.pid") +
                 "\n(trap '' TERM; exec sleep 60) &\nsleep 60\n",
             0755);
  // The hanging node comes first, so the search has to get past it. It prints nothing, but unlike
  // a node that exits without an answer it must not be taken.
  NodeLookup lookup(m.config({hanging, good}, kProbeLimit));
  EXPECT_EQ(taken(lookup.find_node_and_command("/m", {})), good);
  auto pid = probe_pid(m.path("node.pid"));
  ASSERT_TRUE(pid.has_value()) << "the hanging node was ended before it wrote its pid";
  pid_t node = *pid;
  EXPECT_TRUE(process_ended(node));
  EXPECT_TRUE(eventually([&] { return live_group_members(node).empty(); }, 30s));
}

TEST(NodeLookup, TheRealNode22InAVersionManagerFolderIsFoundAndRuns) {
  if (::access(real_node22().c_str(), X_OK) != 0) GTEST_SKIP() << "no Node 22 at " << real_node22();
  FakeMachine m;
  m.use_home();
  std::string place = m.home() + "/.nvm/versions/node/v22.24.0/bin/node";
  std::filesystem::create_directories(std::filesystem::path(place).parent_path());
  std::filesystem::create_symlink(real_node22(), place);
  // No SHELL is set and the fixed path does not exist, which leaves the nvm folder as the one
  // place where a node can be found. The lookup is shared because the launch callback below keeps
  // its own hold on it.
  auto lookup = std::make_shared<NodeLookup>(m.config({m.path("nothing/node")}));

  auto handle = new_host_handle(fast_timing());
  auto events = std::make_shared<Recorder>();
  std::string script = fixture("host_main.mjs");
  ASSERT_TRUE(start_host(handle, events,
                         [lookup, script] { return lookup->find_node_and_command(script, {}); }));
  events->wait_statuses([](const auto& s) { return ends_with_status(s, "ready"); }, 60s);
  // The link itself is remembered, not the file it points to.
  EXPECT_EQ(lookup->remembered_path(), std::optional<std::string>(place));
  auto listen = host_listen_info(*handle);
  ASSERT_TRUE(listen.has_value());
  // The prefix ties the running host to a Node 22 and not to some other node on this machine.
  EXPECT_EQ(listen->token.rfind("node-22.", 0), 0u) << listen->token;
  // The host really listens where it said.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listen->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stop_host(*handle);
  wait_supervisor_end(*handle);
  EXPECT_EQ(events->statuses().front(), "starting");
}

TEST(NodeLookup, TheSystemsNode20IsRefusedAsTooOld) {
  const std::string system_node = "/usr/bin/node";
  if (::access(system_node.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << system_node;
  // The real version is read first because the expected message quotes it in full. If the node
  // prints nothing the text stays empty, and the test is skipped below.
  std::string version;
  {
    FILE* p = ::popen("/usr/bin/node --version", "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) version = buf;
    ::pclose(p);
    while (!version.empty() && version.back() == '\n') version.pop_back();
  }
  // Any other major version is skipped: a 22 or newer would rightly be taken, so there would be no
  // refusal to check.
  if (version.rfind("v20.", 0) != 0) GTEST_SKIP() << "the system node is " << version;
  FakeMachine m;
  NodeLookup lookup(m.config({system_node}));
  EXPECT_EQ(error_of(lookup.find_node_and_command("/m", {})),
            "Node 22 or newer is required, but /usr/bin/node is " + version +
                ".\nyour distribution's package manager, or switch to 22 or newer with nvm or "
                "mise, then restart the app.");
}

}  // namespace
}  // namespace nv::test
