// The window program's pure pieces: the launch decision and its facts, the direct-mode host
// command, the "host-status" payload, the keeper entry's argument and sibling rules, the resource
// folder, and the command table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/unique_fd.h"
#include "keeper/args.h"
#include "keeper/source.h"
#include "lib/commands.h"
#include "lib/direct_host.h"
#include "lib/entry.h"
#include "lib/host_status_event.h"
#include "lib/launch_plan.h"
#include "lib/relaunch_readiness.h"
#include "lib/run_app.h"
#include "plugin_ops/menu_commands.h"
#include "plugin_ops/path_commands.h"
#include "plugin_ops/resource_dir.h"
#include "program/program_process.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using E = EnvPresence;
using K = PlanKind;
using H = HostChoice;

// The map is moved into the lambda, so each lookup owns its variables and the real environment of
// the test run is not consulted. A missing name gives nullopt, while a name set to "" gives an
// empty string; cases such as an empty QV_KEEPER_IN_PROCESS depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The rows fix the order of the decision. A host command that is set or blank forces direct mode,
// then a missing use_keeper does; after that an answering keeper wins over a keeper program beside
// the executable, which wins over starting the own executable. The keeper host source counts only
// in the keeper kinds: the third row has it set and still expects kInstalled, because a blank host
// command led to direct mode.
TEST(LaunchDecision, ApplicationTable) {
  struct Row {
    E host_cmd;
    bool use_keeper;
    bool answers;
    bool beside;
    E source;
    bool installed;
    K kind;
    H choice;
  } rows[] = {
      {E::kSet, true, true, true, E::kSet, true, K::kDirect, H::kHostCmd},
      {E::kSet, false, false, false, E::kUnset, false, K::kDirect, H::kHostCmd},
      {E::kBlank, true, true, true, E::kSet, true, K::kDirect, H::kInstalled},
      {E::kBlank, true, false, false, E::kSet, false, K::kDirect, H::kNone},
      {E::kUnset, false, true, true, E::kSet, true, K::kDirect, H::kInstalled},
      {E::kUnset, false, false, false, E::kUnset, false, K::kDirect, H::kNone},
      {E::kUnset, true, true, false, E::kUnset, true, K::kAttach, H::kInstalled},
      {E::kUnset, true, true, true, E::kSet, false, K::kAttach, H::kKeeperHostSource},
      {E::kUnset, true, false, true, E::kBlank, true, K::kStartKeeperCopy, H::kInstalled},
      {E::kUnset, true, false, true, E::kUnset, false, K::kStartKeeperCopy, H::kNone},
      {E::kUnset, true, false, false, E::kSet, true, K::kStartOwnExe, H::kKeeperHostSource},
      {E::kUnset, true, false, false, E::kBlank, false, K::kStartOwnExe, H::kNone},
  };
  // Rows have no names, so a failure message carries this zero-based index into the table.
  int i = 0;
  for (const auto& r : rows) {
    LaunchFacts f;
    f.host_cmd = r.host_cmd;
    f.use_keeper = r.use_keeper;
    f.keeper_answers = r.answers;
    f.keeper_program_beside = r.beside;
    f.keeper_host_source = r.source;
    f.installed_host = r.installed;
    // Both values must give the same plan, since in_process matters to the keeper entry and not to
    // the application.
    for (bool in_process : {false, true}) {
      f.in_process = in_process;
      LaunchPlan plan = decide_launch_plan(f);
      EXPECT_EQ(plan.kind, r.kind) << "row " << i;
      EXPECT_EQ(plan.host_choice, r.choice) << "row " << i;
      // The flag follows installed_host alone, whatever host was chosen: the kAttach row with
      // kKeeperHostSource has no installed host and still expects true here.
      EXPECT_EQ(plan.no_installed_host, !r.installed) << "row " << i;
    }
    ++i;
  }
}

// Of the four combinations, one replaces the process: in_process false with the keeper program
// beside. For the other three the test requires just that the kind is not kReplaceProcess, so it
// leaves open which plan they get.
TEST(LaunchDecision, KeeperEntryReplacesOnlyWithTheProgramBesideAndNoInProcessVariable) {
  for (bool in_process : {false, true}) {
    for (bool beside : {false, true}) {
      LaunchFacts f;
      f.keeper_entry = true;
      f.in_process = in_process;
      f.keeper_program_beside = beside;
      f.host_cmd = E::kSet;  // the application's facts do not matter here
      f.use_keeper = true;
      bool replace = decide_launch_plan(f).kind == K::kReplaceProcess;
      EXPECT_EQ(replace, !in_process && beside) << in_process << beside;
    }
  }
}

// Each case sets at most one variable, so a wrong fact points at the rule for that variable. The
// rules differ on purpose: QV_USE_KEEPER must be exactly "1", with no trimming and no "true",
// while QV_KEEPER_IN_PROCESS counts by being present, even when empty.
TEST(LaunchDecision, FactsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    LaunchFacts facts;
  };
  // Facts not named here keep their defaults on the expected side; the environment is not the
  // source of keeper_answers or keeper_program_beside.
  auto facts = [](E cmd, bool keeper, E source, bool in_process) {
    LaunchFacts f;
    f.host_cmd = cmd;
    f.use_keeper = keeper;
    f.keeper_host_source = source;
    f.in_process = in_process;
    return f;
  };
  // Text that is not valid UTF-8 must not be merged with "blank" for the host command: kBlank
  // would force direct mode, whereas kUnset leaves the keeper possible.
  std::vector<Case> cases = {
      {{}, facts(E::kUnset, false, E::kUnset, false)},
      {{{"QV_HOST_CMD", "node x"}}, facts(E::kSet, false, E::kUnset, false)},
      {{{"QV_HOST_CMD", "  "}}, facts(E::kBlank, false, E::kUnset, false)},
      {{{"QV_HOST_CMD", "\xE3\x80\x80\t"}}, facts(E::kBlank, false, E::kUnset, false)},
      // Not valid UTF-8: unset for the host command, blank for the host source.
      {{{"QV_HOST_CMD", "n\xFF"}}, facts(E::kUnset, false, E::kUnset, false)},
      {{{"QV_KEEPER_HOST_SOURCE", "/h\xFF"}}, facts(E::kUnset, false, E::kBlank, false)},
      {{{"QV_KEEPER_HOST_SOURCE", " /h "}}, facts(E::kUnset, false, E::kSet, false)},
      {{{"QV_KEEPER_HOST_SOURCE", "   "}}, facts(E::kUnset, false, E::kBlank, false)},
      {{{"QV_USE_KEEPER", "1"}}, facts(E::kUnset, true, E::kUnset, false)},
      {{{"QV_USE_KEEPER", " 1"}}, facts(E::kUnset, false, E::kUnset, false)},
      {{{"QV_USE_KEEPER", "true"}}, facts(E::kUnset, false, E::kUnset, false)},
      {{{"QV_KEEPER_IN_PROCESS", ""}}, facts(E::kUnset, false, E::kUnset, true)},
  };
  for (const auto& c : cases) {
    LaunchFacts got = launch_facts_from_env(env_of(c.env), false);
    EXPECT_EQ(got, c.facts) << (c.env.empty() ? ""
                                              : c.env.begin()->first + "=" + c.env.begin()->second);
  }
  // The installed host is passed in by the caller and does not come from a variable, so an empty
  // environment still reports it.
  EXPECT_TRUE(launch_facts_from_env(env_of({}), true).installed_host);
}

TEST(LaunchDecision, PlanFromTheResourceFolder) {
  test::TempFolder dir;
  std::string res = dir.path() + "/res";
  // The host folder is created without main.mjs, so the second plan below shows that the folder
  // alone does not count as an installed host.
  fs::create_directories(res + "/resources/host");
  HostLaunch none = plan_host_launch(std::nullopt, env_of({}));
  EXPECT_EQ(none.plan, (LaunchPlan{K::kDirect, H::kNone, true}));
  EXPECT_FALSE(none.installed_host_dir);

  HostLaunch empty = plan_host_launch(res, env_of({}));
  EXPECT_EQ(empty.plan, (LaunchPlan{K::kDirect, H::kNone, true}));

  // Any kind of file named main.mjs counts, also through a link.
  fs::create_directory_symlink(dir.path(), res + "/resources/host/main.mjs");
  // With an installed host and QV_USE_KEEPER at "1", the plan is the application table's result
  // for no answering keeper and no keeper program beside: kStartOwnExe with kInstalled.
  HostLaunch installed = plan_host_launch(res, env_of({{"QV_USE_KEEPER", "1"}}));
  EXPECT_EQ(installed.plan, (LaunchPlan{K::kStartOwnExe, H::kInstalled, false}));
  // The launch carries the folder that holds main.mjs, not the path of the file; direct mode
  // appends the file name itself.
  EXPECT_EQ(installed.installed_host_dir, res + "/resources/host");
  EXPECT_TRUE(installed.facts.use_keeper);
}

struct ProviderCase {
  std::map<std::string, std::string> env;
  DirectHostChoice choice;
  LaunchResult expected;
};

// Both launchers are replaced by stubs with fixed answers, so each expected value shows which
// route was taken: "/node22" for the installed host, "tsx" for the development host, and the words
// of the variable for the host command.
TEST(DirectHostCommand, ProgramFromTheChoiceAndTheEnvironment) {
  DirectHostDeps deps;
  // The stub puts the script it was given into the arguments, which lets the table check that
  // "/i/host" became "/i/host/main.mjs". It also requires that no extra arguments are passed on.
  deps.find_node = [](std::string_view script, const std::vector<std::string>& extra) {
    EXPECT_TRUE(extra.empty());
    return LaunchResult(LaunchSpec{"/node22", {std::string(script), "--port", "0"}, {}});
  };
  deps.dev_host = [](const std::vector<std::string>& extra) {
    EXPECT_TRUE(extra.empty());
    return LaunchSpec{"tsx", {"dev.ts"}, {{"QV_DEV", "1"}}};
  };
  // The three choices differ in the installed folder, the flag for having none, and the host
  // picked at launch. With kHostCmd and no installed host, the started program also gets QV_DEV=1;
  // with an installed host its added environment is empty.
  DirectHostChoice cmd_no_install{std::nullopt, true, H::kHostCmd};
  DirectHostChoice cmd_installed{"/i/host", false, H::kHostCmd};
  DirectHostChoice installed{"/i/host", false, H::kInstalled};
  LaunchSpec dev{"tsx", {"dev.ts"}, {{"QV_DEV", "1"}}};
  // The command is split at runs of blanks and tabs, and quotes are ordinary characters: prog "x
  // y" gives the two arguments "x and y", each keeping its quote mark. A command that is gone,
  // blank or not valid UTF-8 leads to the development host, even for cmd_installed, where an
  // installed folder is known.
  std::vector<ProviderCase> cases = {
      {{{"QV_HOST_CMD", "prog  a\tb"}}, cmd_installed, LaunchSpec{"prog", {"a", "b"}, {}}},
      {{{"QV_HOST_CMD", "prog \"x y\""}}, cmd_installed, LaunchSpec{"prog", {"\"x", "y\""}, {}}},
      {{{"QV_HOST_CMD", " prog "}}, cmd_no_install, LaunchSpec{"prog", {}, {{"QV_DEV", "1"}}}},
      // The variable is read again at every start: gone, the development host runs.
      {{}, cmd_installed, dev},
      {{{"QV_HOST_CMD", " \t"}}, cmd_no_install, dev},
      {{{"QV_HOST_CMD", "p\xFF"}}, cmd_no_install, dev},
      // The installed host ignores the words of QV_HOST_CMD.
      {{{"QV_HOST_CMD", "prog"}},
       installed,
       LaunchSpec{"/node22", {"/i/host/main.mjs", "--port", "0"}, {}}},
      {{}, DirectHostChoice{std::nullopt, true, H::kInstalled}, dev},
      {{}, DirectHostChoice{std::nullopt, true, H::kNone}, dev},
  };
  for (const auto& c : cases) {
    // Only the environment changes between cases; the stubs stay the same.
    deps.env = env_of(c.env);
    EXPECT_EQ(host_command_for_direct_mode(c.choice, deps), c.expected)
        << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

// The finder reports its error with the flag false, and the direct-mode command must hand it on
// with the flag true and the message untouched. Passing the finder's result straight through would
// fail here.
TEST(DirectHostCommand, NoNodeIsAFailedStartThatIsRetried) {
  DirectHostDeps deps;
  deps.env = env_of({});
  deps.find_node = [](std::string_view, const std::vector<std::string>&) {
    return LaunchResult(LaunchError{false, "Could not find Node.js. Norvanta requires Node 22"});
  };
  auto got = host_command_for_direct_mode(DirectHostChoice{"/i/host", false, H::kInstalled}, deps);
  EXPECT_EQ(got,
            LaunchResult(LaunchError{true, "Could not find Node.js. Norvanta requires Node 22"}));
}

// The payloads are compared as text because a comparison of parsed objects would ignore key order.
// An object that sorts its keys would put "attempt", "message" and "port" before "state" and fail.
// The last case also fixes the escaping: a newline and quotes are escaped, while the accented
// letter stays as plain UTF-8.
TEST(HostStatusEvent, PayloadsKeepTheStateFirst) {
  struct Case {
    HostStatus status;
    std::string text;
  } cases[] = {
      {HostStatus::starting(), R"({"state":"starting"})"},
      {HostStatus::ready(4321, "t0k"), R"({"state":"ready","port":4321,"token":"t0k"})"},
      {HostStatus::restarting(3), R"({"state":"restarting","attempt":3})"},
      {HostStatus::failed("line one\n\"two\" \xC3\xA9"),
       R"({"state":"failed","message":"line one\n\"two\" é"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_status_payload(c.status).dump(), c.text);
}

// The search skips the first argument, so a program that is itself called "--keeper" does not take
// the role. Elsewhere the position is free, but the match is exact and case-sensitive.
TEST(KeeperEntry, RoleNeedsTheWholeArgumentAfterTheProgramName) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(wants_keeper_role(Args{"norvanta", "--data-dir", "/d", "--keeper"}));
  EXPECT_TRUE(wants_keeper_role(Args{"norvanta", "--keeper"}));
  EXPECT_FALSE(wants_keeper_role(Args{"norvanta", "--keeperx"}));
  EXPECT_FALSE(wants_keeper_role(Args{"norvanta", "--KEEPER"}));
  EXPECT_FALSE(wants_keeper_role(Args{"--keeper"}));
  EXPECT_FALSE(wants_keeper_role(Args{"norvanta"}));
}

// The first occurrence of the option decides, even when its value is bad: "x" followed by a valid
// 5 gives no value rather than 5. The whole text must be a signed 32-bit number with at most one
// sign, so 2147483648, one above the maximum, is refused. A negative number is still returned as
// parsed. Unlike the role check, this search includes the first argument.
TEST(KeeperEntry, TakeOverDescriptorValue) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<int32_t> fd;
  } cases[] = {
      {{"n", "--take-over-fd", "3"}, 3},
      {{"n", "--take-over-fd", "+7"}, 7},
      {{"n", "--take-over-fd", "-1"}, -1},
      {{"n", "--take-over-fd", "abc"}, std::nullopt},
      {{"n", "--take-over-fd", "3x"}, std::nullopt},
      {{"n", "--take-over-fd", "+-3"}, std::nullopt},
      {{"n", "--take-over-fd", ""}, std::nullopt},
      {{"n", "--take-over-fd", "2147483648"}, std::nullopt},
      {{"n", "--take-over-fd"}, std::nullopt},
      {{"n", "--take-over-fd", "4", "--take-over-fd", "5"}, 4},
      {{"n", "--take-over-fd", "x", "--take-over-fd", "5"}, std::nullopt},
      {{"--take-over-fd", "6"}, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(take_over_fd_value(c.args), c.fd) << c.args.back();
}

TEST(KeeperEntry, TakeOverDescriptorBecomesInheritable) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  // The number is borrowed; the pipe object keeps ownership and must stay alive while the flags
  // are read.
  int fd = pipe->read.get();
  // The pipe has to start with close-on-exec set, otherwise the check after the call would pass
  // without anything having been changed.
  ASSERT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Clearing close-on-exec lets the descriptor survive the exec that replaces this process, so the
  // number in the arguments still refers to the same open file afterwards.
  make_take_over_fd_inheritable({"n", "--take-over-fd", std::to_string(fd)});
  EXPECT_FALSE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // A descriptor that is not open changes nothing and does not fail.
  make_take_over_fd_inheritable({"n", "--take-over-fd", "100000"});
}

// The steps share one folder, and each removes the previous norvanta-keeper before creating the
// next kind, because creating a link or folder over an existing name fails. The executable stays
// in place throughout.
TEST(KeeperEntry, SiblingKeeperRules) {
  test::TempFolder dir;
  std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  std::string exe = bin + "/norvanta";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the first check.
  std::ofstream(exe) << "exe";
  EXPECT_FALSE(sibling_keeper_exists(exe));
  std::ofstream(bin + "/norvanta-keeper") << "keeper";
  EXPECT_TRUE(sibling_keeper_exists(exe));
  // The executable's path may contain doubled slashes and "." parts; the sibling is still found.
  EXPECT_TRUE(sibling_keeper_exists(bin + "//./norvanta"));
  // The executable itself named norvanta-keeper, in any spelling.
  EXPECT_FALSE(sibling_keeper_exists(bin + "/norvanta-keeper"));
  EXPECT_FALSE(sibling_keeper_exists(bin + "//./norvanta-keeper"));
  // A folder counts as "any kind of file"; a dangling link does not exist.
  fs::remove(bin + "/norvanta-keeper");
  // The link's own entry exists but its target does not, so a check that looked at the link
  // without following it would give the wrong answer.
  fs::create_symlink(bin + "/missing", bin + "/norvanta-keeper");
  EXPECT_FALSE(sibling_keeper_exists(exe));
  fs::remove(bin + "/norvanta-keeper");
  fs::create_directory(bin + "/norvanta-keeper");
  EXPECT_TRUE(sibling_keeper_exists(exe));
  // The same file under the keeper's name (a hard link or a link to the program) would make the
  // process replace itself forever.
  fs::remove(bin + "/norvanta-keeper");
  // A hard link has a different name and path but is the same file, so comparing path text cannot
  // detect it; the files' identity has to be compared.
  fs::create_hard_link(exe, bin + "/norvanta-keeper");
  EXPECT_FALSE(sibling_keeper_exists(exe));
  fs::remove(bin + "/norvanta-keeper");
  fs::create_symlink(exe, bin + "/norvanta-keeper");
  EXPECT_FALSE(sibling_keeper_exists(exe));
}

// Each layout is asked about twice, before and after its resource folder is created, which shows
// that the path's shape is not enough: the folder must exist.
TEST(ResourceFolder, BundleThenLibFolderThenNone) {
  test::TempFolder dir;
  std::string app = dir.path() + "/Norvanta.app/Contents";
  fs::create_directories(app + "/MacOS");
  EXPECT_EQ(resource_folder_for(app + "/MacOS/norvanta"), std::nullopt);
  fs::create_directories(app + "/Resources");
  EXPECT_EQ(resource_folder_for(app + "/MacOS/norvanta"), app + "/Resources");

  fs::create_directories(dir.path() + "/usr/bin");
  EXPECT_EQ(resource_folder_for(dir.path() + "/usr/bin/norvanta"), std::nullopt);
  fs::create_directories(dir.path() + "/usr/lib/norvanta");
  // The lib folder is found relative to the executable: from usr/bin/norvanta, one level up from
  // bin and then into lib/norvanta.
  EXPECT_EQ(resource_folder_for(dir.path() + "/usr/bin/norvanta"),
            dir.path() + "/usr/lib/norvanta");

  // MacOS outside Contents of a *.app is not a bundle.
  fs::create_directories(dir.path() + "/x/Contents/MacOS");
  fs::create_directories(dir.path() + "/x/Contents/Resources");
  // Contents/Resources exists here, so the missing ".app" ending on the folder above is what rules
  // the bundle out.
  EXPECT_EQ(resource_folder_for(dir.path() + "/x/Contents/MacOS/norvanta"), std::nullopt);
}

TEST(CommandTable, TheTwentyTwoCommandsWithTheirArguments) {
  using webview::ArgType;
  // Keyed by name, so the order of the commands in the real table is free. The arguments are held
  // in vectors, so their order, key and type must all match.
  std::map<std::string, std::vector<std::pair<std::string, ArgType>>> expected = {
      {"alert", {{"kind", ArgType::kString}, {"sound", ArgType::kBool}}},
      {"quit_app", {}},
      {"host_info", {}},
      {"host_error", {}},
      {"host_build", {}},
      {"set_badge", {{"count", ArgType::kU32}}},
      {"trash_path", {{"path", ArgType::kString}}},
      {"reveal_path", {{"path", ArgType::kString}}},
      {"open_in_ide", {{"path", ArgType::kString}, {"line", ArgType::kOptionalU32}}},
      {"focus_window", {}},
      {"restart_host", {}},
      {"relaunch_info", {}},
      {"shortcut_keys", {}},
      {"take_app_links", {}},
      {"restart_keeper", {}},
      {"background_mode", {}},
      {"file_manager_name", {}},
      {"switch_host_build", {}},
      {"set_background_mode", {{"on", ArgType::kBool}}},
      {"quit_and_stop_agents", {}},
      {"window_controls_inset", {}},
      {"apply_update_relaunch", {}},
  };
  auto table = app_command_table();
  // The loop below walks the real table and would not notice an expected command that is absent
  // from it; the equal size covers that.
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& c : table) {
    auto it = expected.find(std::string(c.name));
    // This must stop the test rather than just record a failure, because the iterator is
    // dereferenced below.
    ASSERT_NE(it, expected.end()) << c.name;
    std::vector<std::pair<std::string, ArgType>> got;
    for (const auto& a : c.args) got.emplace_back(a.key, a.type);
    EXPECT_EQ(got, it->second) << c.name;
  }
}

// The front end reads the keys in the order they were written: "ready", "reason", "version",
// "bundlePath", each of the last three only when present.
TEST(RelaunchInfo, KeysInTheirOwnOrderAbsentOnesLeftOut) {
  // Empty braces stand for an absent text. Comparing the finished text checks order as well as
  // content: sorted keys would put "bundlePath" before "ready".
  struct Case {
    RelaunchReadiness readiness;
    std::string text;
  } cases[] = {
      {{false, "r", {}, {}}, R"({"ready":false,"reason":"r"})"},
      {{true, {}, "1.2.3", "/b/N.app"},
       R"({"ready":true,"version":"1.2.3","bundlePath":"/b/N.app"})"},
      {{true, {}, {}, "/b/N.app"}, R"({"ready":true,"bundlePath":"/b/N.app"})"},
      {{false, "why", {}, "/x"}, R"({"ready":false,"reason":"why","bundlePath":"/x"})"},
  };
  for (const auto& c : cases) {
    webview::CommandResult answer = relaunch_info_json(c.readiness);
    EXPECT_EQ(answer.text(), c.text);
  }
}

// A plain function rather than a lambda with captures, because its address is handed to the
// builder below.
AppContext context_with_an_unknown_grant() {
  return build_app_context_with_grant_for_test({"allow-something-unknown"});
}

// A broken context ends the program with one line and 101, not with an abort.
TEST(ContextBuildDeathTest, AFailingBuildPrintsOneLineAndExits101) {
  // The threadsafe style runs the test program afresh for the child instead of continuing from a
  // bare fork, which is unreliable once a process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code check also rejects an abort, since that ends the process by a signal. The
  // pattern is tied to the end of the error output, so nothing may follow the message and its
  // newline.
  EXPECT_EXIT(build_app_context_on_large_stack(&context_with_an_unknown_grant),
              ::testing::ExitedWithCode(101),
              "the generated application context panicked during creation\n$");
}

// Keeper mode's record: the data folder by the development flag, the host folder a started
// keeper gets (the variable's text as written), and the window's build read from it.
TEST(KeeperModeSetup, LinkStateFromTheLaunchDecision) {
  test::TempFolder dir;
  // The folder name begins and ends with a space on purpose: trimming the variable's value would
  // point to a folder that does not exist, and the checks on the source below would fail.
  std::string source = dir.path() + "/ src ";
  fs::create_directories(source);
  std::ofstream(source + "/main.mjs") << "";
  std::ofstream(source + "/bundle-info.json") << R"({"commit":"c1","builtAt":"b"})";

  // QV_DEV is "0" and the development data folder is still expected, so the variable's presence
  // counts and not its value.
  auto no_host = plan_host_launch(std::nullopt, env_of({{"QV_USE_KEEPER", "1"}, {"QV_DEV", "0"}}));
  auto link = new_link_state(no_host, {}, env_of({{"QV_USE_KEEPER", "1"}, {"QV_DEV", "0"}}));
  EXPECT_EQ(link->data_dir, data_folder_for(true));
  EXPECT_EQ(link->sock_path, data_folder_for(true) + "/keeper.sock");
  // With no host source there is no build file to read, so the window's build falls back to the
  // default one.
  EXPECT_EQ(link->window_build, default_build_source());
  EXPECT_FALSE(link->host_source);
  EXPECT_TRUE(link->no_installed_host);

  auto env = env_of({{"QV_USE_KEEPER", "1"}, {"QV_KEEPER_HOST_SOURCE", source}});
  auto with_source = new_link_state(plan_host_launch(std::nullopt, env), {}, env);
  EXPECT_EQ(with_source->host_source, source);
  // The commit comes from bundle-info.json in the source folder. That file has no version, and the
  // one expected below is the application's own.
  EXPECT_EQ(with_source->window_build.commit, "c1");
  EXPECT_EQ(with_source->window_build.host_dir, source);
  EXPECT_EQ(with_source->window_build.version, std::string(kAppVersion));
}

// The page's path text operations, POSIX rules.
TEST(PathOperations, NormalizeJoinAndParts) {
  struct Row {
    std::string in;
    std::string normalized;
  };
  // An upward step cancels the part before it. At the root it is dropped, so "/a/../.." gives "/",
  // but a relative path keeps what it cannot cancel, so "a/../.." gives "..". Empty text becomes
  // "." and a trailing slash is removed.
  const Row rows[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../a/./b", "../a/b"},
      {"/x/y/../z", "/x/z"},
      {".", "."},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_path(r.in), r.normalized) << r.in;
  // Joining skips the empty part and does not restart at "/b": a/b followed by ../c gives a/c.
  EXPECT_EQ(join_paths({"a", "", "/b", "../c"}), "a/c");
  // Resolving, in contrast, restarts at each absolute part: "/c" discards /a/b, and "d/.." then
  // cancels itself.
  EXPECT_EQ(resolve_paths({"/a", "b", "/c", "d/.."}), "/c");
  EXPECT_EQ(path_dirname("/a/b/"), "/a");
  EXPECT_EQ(path_dirname("a"), ".");
  EXPECT_EQ(path_dirname("/a"), "/");
  EXPECT_EQ(path_basename("/a/b.tar.gz"), "b.tar.gz");
  // The suffix is not removed when it is the whole name, as that would leave nothing.
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");
  // The extension is the text after the last dot, returned without the dot. A name's leading dot
  // does not start one, nor does a dot in a folder name, as the next two lines show.
  EXPECT_EQ(path_extname("/a/b.tar.gz"), "gz");
  EXPECT_EQ(path_extname("/a/.profile"), "");
  EXPECT_EQ(path_extname("/a.d/b"), "");
}

// The page's menu kind names are read into kinds and given back letter for letter; near misses are
// not kinds.
TEST(MenuKinds, WireNamesReadBackAndNearMissesAreRefused) {
  // Each pair is checked in both directions, so a new kind needs a matching entry in the parser
  // and in the naming function.
  const std::pair<const char*, MenuKind> rows[] = {
      {"Menu", MenuKind::Menu},         {"Submenu", MenuKind::Submenu},
      {"MenuItem", MenuKind::MenuItem}, {"Check", MenuKind::Check},
      {"Icon", MenuKind::Icon},         {"Predefined", MenuKind::Predefined},
  };
  for (const auto& [name, kind] : rows) {
    EXPECT_EQ(parse_menu_kind(name), kind) << name;
    EXPECT_STREQ(menu_kind_name(kind), name);
  }
  // The refused texts cover empty input, wrong case, a trailing space and longer or unrelated
  // names, so matching must be exact, with no trimming or prefix match.
  for (const char* text : {"", "menu", "submenu", "Separator", "Menu ", "CheckMenuItem"})
    EXPECT_EQ(parse_menu_kind(text), std::nullopt) << text;
}

}  // namespace
}  // namespace nv
