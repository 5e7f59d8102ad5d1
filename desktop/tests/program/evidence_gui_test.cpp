// The evidence panel in the real window under a private X server: a git repository made here is
// added as a project through the window's own host, and a change is staged and committed in the
// Git tab of the page in WebKitGTK; the repository then holds the commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "program/program_process.h"
#include "program/window_test.h"
#include "support/ws_client.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs git with `args` in `cwd`, its standard output into `out` when given; gives the exit code.
int run_git(const std::string& cwd, std::vector<std::string> args, const std::string& out = "") {
  SpawnOptions o;
  o.program = "git";
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  UniqueFd file;
  if (!out.empty()) {
    file = UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    o.fds = {{1, file.get()}};
  }
  auto child = spawn_process(o);
  if (!child) return -1;
  int status = 0;
  if (::waitpid(child->pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class EvidenceWindow : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    repo_ = dir_.path() + "/repo";
    fs::create_directory(repo_);
    for (auto args :
         std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main"},
                                               {"config", "user.email", "t@example.com"},
                                               {"config", "user.name", "Tester"}}) {
      ASSERT_EQ(run_git(repo_, args), 0);
    }
    write(repo_ + "/a.txt", "one\n");
    ASSERT_EQ(run_git(repo_, {"add", "-A"}), 0);
    ASSERT_EQ(run_git(repo_, {"commit", "-q", "-m", "first"}), 0);
    write(repo_ + "/a.txt", "one\ntwo\n");
  }

  std::string repo_;
};

// Runs `body` (an async function body returning a value once its condition holds) until it
// answers, so a call cut short by the page's loading is made again.
Result<json> until_page(ProgramProcess& p, const std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + 40s;
  for (;;) {
    auto r = p.js(body, 40s);
    if (r || std::chrono::steady_clock::now() > deadline) return r;
  }
}

TEST_F(EvidenceWindow, StagesAndCommitsAChangeInTheGitTab) {
  auto started = ProgramProcess::start(front_end_options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = *started;

  auto shown = until_page(p, R"(
    for (;;) {
      if (document.querySelector('.nv-title')) return true;
      await new Promise((f) => setTimeout(f, 20));
    })");
  ASSERT_TRUE(shown) << shown.message();

  // The project is added through the window's own host, as the sidebar's dialog would.
  auto info = p.js("return await window.__nvBridge.invoke('host_info');");
  ASSERT_TRUE(info) << info.message();
  auto ws = WsClient::connect((*info)["port"].get<uint16_t>(), 10s);
  ASSERT_TRUE(ws) << ws.message();
  ASSERT_TRUE(host_hello(*ws, (*info)["token"].get<std::string>(), 10s));
  auto added = host_call(*ws, "1", "projects.add", {{"path", repo_}}, 10s);
  ASSERT_TRUE(added) << added.message();
  ASSERT_EQ((*added)["ok"], true) << *added;
  // The page lists projects when it attaches: a reload shows the one just added.
  ASSERT_OK_VALUE(reloaded, reload_page(p));

  auto staged = until_page(p, R"(
    const wait = async (find) => {
      for (let i = 0; i < 1500; i++) {
        const found = find();
        if (found) return found;
        await new Promise((f) => setTimeout(f, 20));
      }
      throw new Error('timed out at ' + find + ' with ' + document.body.innerText.slice(0, 600));
    };
    (await wait(() => document.querySelector('.nv-project-head .nv-project-name'))).click();
    const row = await wait(() => document.querySelector('.nv-ev-change[data-path="a.txt"][data-staged="false"]'));
    [...row.querySelectorAll('button')].find((b) => b.textContent === 'Stage').click();
    await wait(() => document.querySelector('.nv-ev-change[data-path="a.txt"][data-staged="true"]'));
    const field = document.querySelector('textarea[aria-label="Commit message"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'Second line from the window');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    const commit = await wait(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Commit' && !b.disabled));
    commit.click();
    const toast = await wait(() => document.querySelector('[data-testid="toast"]'));
    await wait(() => document.querySelector('[data-testid="git-tab"]')?.textContent.includes('No changes'));
    return { toast: toast.textContent, message: field.value };
  )");
  ASSERT_TRUE(staged) << staged.message();
  EXPECT_EQ(*staged, (json{{"toast", "Committed"}, {"message", ""}}));

  const std::string log = dir_.path() + "/log.txt";
  ASSERT_EQ(run_git(repo_, {"log", "-1", "--format=%s"}, log), 0);
  EXPECT_EQ(file_text(log), "Second line from the window\n");
}

}  // namespace
}  // namespace nv::test
