// The main road in the real window: norvanta-under-test under a private X server with the stand-in
// host, from the start-up screen into the main layout, a project and a session made on the host,
// a message sent from the composer, the scripted answer streaming in, an approval answered by key,
// the command palette, the close button's quit dialog down to the program's exit code, and the
// scroll keys on a streaming conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"
#include "program/program_process.h"
#include "program/window_test.h"
#include "program/x_keys.h"
#include "support/ws_client.h"

// Last: their macros (None, Status, ...) would rename words in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MainRoad : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    work_ = dir_.path() + "/work";
    fs::create_directory(work_);
  }

  ProgramOptions options() const { return front_end_options(); }

  // The application shown; a project and a session named `name` made on the host as another
  // client would, the page started over to read them, and the session open. Gives the session's
  // id; ws_ stays connected to the host.
  Result<std::string> open_new_session(ProgramProcess& p, const std::string& name);

  std::string work_;
  std::optional<WsClient> ws_;
};

Result<std::string> MainRoad::open_new_session(ProgramProcess& p, const std::string& name) {
  auto shown = wait_in_page(p, "document.querySelector('.nv-title')?.textContent", 90s);
  if (!shown) return shown.error();
  auto info = p.js("return await window.__nvBridge.invoke('host_info');");
  if (!info) return info.error();
  auto ws = WsClient::connect((*info)["port"].get<uint16_t>(), 10s);
  if (!ws) return ws.error();
  ws_.emplace(std::move(ws.value()));
  if (auto hello = host_hello(*ws_, (*info)["token"].get<std::string>(), 10s); !hello) {
    return hello.error();
  }
  auto project = host_call(*ws_, "p", "projects.add", {{"path", work_}}, 10s);
  if (!project) return project.error();
  auto session = host_call(
      *ws_, "s", "agents.createSession",
      {{"projectId", (*project)["result"]["id"]}, {"cwd", work_}, {"tool", "standin"}}, 10s);
  if (!session) return session.error();
  std::string id = (*session)["result"]["id"];
  auto renamed = host_call(*ws_, "r", "sessions.rename", {{"sessionId", id}, {"name", name}}, 10s);
  if (!renamed) return renamed.error();
  // Projects made elsewhere are not announced to windows: the page starts over and reads them.
  if (auto reloaded = reload_page(p); !reloaded) return reloaded.error();
  auto opened = wait_in_page(p,
                             "(() => { const row = [...document.querySelectorAll("
                             "'.nv-session-row')].find((r) => r.textContent.includes(" +
                                 json(name).dump() + ")); row?.click(); return !!row; })()",
                             40s);
  if (!opened) return opened.error();
  // The page started over: on a loaded machine its first screen may take a while.
  auto head = wait_in_page(
      p, "document.querySelector('.nv-session-head h2')?.textContent === " + json(name).dump(),
      40s);
  if (!head) return head.error();
  return id;
}

// Key presses as the page sees them: a keydown on the element (or the window), bubbling.
std::string key_js(const std::string& target, const std::string& key,
                   const std::string& mods = "") {
  return "{ const el = " + target + "; el.dispatchEvent(new KeyboardEvent('keydown', {key: '" +
         key + "', bubbles: true, cancelable: true" + mods + "})); }";
}

// Types into the composer the way a user's input arrives: the native value setter and an input
// event, so React sees the change.
std::string type_js(const std::string& text) {
  return "{ const c = document.querySelector('[data-testid=\"composer\"]'); c.focus();"
         " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(c, " +
         json(text).dump() + "); c.dispatchEvent(new Event('input', {bubbles: true})); }";
}

TEST_F(MainRoad, StartSendApproveAndQuitInTheRealWindow) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();

  // The start-up screen gives way to the main layout.
  ASSERT_OK_VALUE(title, wait_in_page(p, "document.querySelector('.nv-title')?.textContent", 90s));
  EXPECT_EQ(title, "NORVANTA");
  ASSERT_OK_VALUE(
      counter,
      wait_in_page(p, "document.querySelector('[data-testid=\"waiting-counter\"]')?.textContent"));
  EXPECT_EQ(counter, "00");
  auto host_pid = wait_host_child(p.pid());
  ASSERT_TRUE(host_pid) << host_pid.message();

  // A project and a session, made on the host as another client would.
  ASSERT_OK_VALUE(info, p.js("return await window.__nvBridge.invoke('host_info');"));
  auto ws = WsClient::connect(info["port"].get<uint16_t>(), 10s);
  ASSERT_TRUE(ws) << ws.message();
  ASSERT_TRUE(host_hello(*ws, info["token"].get<std::string>(), 10s));
  auto project = host_call(*ws, "1", "projects.add", {{"path", work_}}, 10s);
  ASSERT_TRUE(project) << project.message();
  std::string project_id = (*project)["result"]["id"];
  auto session = host_call(*ws, "2", "agents.createSession",
                           {{"projectId", project_id}, {"cwd", work_}, {"tool", "standin"}}, 10s);
  ASSERT_TRUE(session) << session.message();
  std::string session_id = (*session)["result"]["id"];
  ASSERT_TRUE(host_call(*ws, "3", "sessions.rename",
                        {{"sessionId", session_id}, {"name", "window road"}}, 10s));

  // A project made elsewhere is not announced to windows, so the page starts over and reads the
  // host's projects and sessions; the sidebar lists the session and opening it shows it.
  ASSERT_OK_VALUE(reloaded, reload_page(p));
  ASSERT_OK_VALUE(again,
                  wait_in_page(p, "document.querySelector('.nv-session-row')?.textContent", 40s));
  ASSERT_OK_VALUE(row, wait_in_page(p, R"((() => {
      const row = [...document.querySelectorAll('.nv-session-row')].find((r) => r.textContent.includes('window road'));
      row?.click();
      return !!row;
    })())"));
  ASSERT_OK_VALUE(head,
                  wait_in_page(p, "document.querySelector('.nv-session-head h2')?.textContent"));
  EXPECT_EQ(head, "window road");

  // A message from the composer; the scripted answer streams in.
  ASSERT_TRUE(p.js(type_js("hello from the window") +
                   key_js("document.querySelector('[data-testid=\"composer\"]')", "Enter") +
                   " return true;"));
  ASSERT_OK_VALUE(reply,
                  wait_in_page(p, R"([...document.querySelectorAll('[data-testid="assistant-row"]')]
      .map((r) => r.textContent).find((t) => t === 'Stand-in reply to: hello from the window'))"));
  ASSERT_OK_VALUE(
      user,
      p.js("return document.querySelector('[data-testid=\"user-row\"]')?.textContent ?? null;"));
  EXPECT_NE(user.get<std::string>().find("hello from the window"), std::string::npos) << user;
  // The turn ends a little after its answer: a message sent before then is refused by the host,
  // and the composer gives it back.
  ASSERT_OK_VALUE(ended,
                  wait_in_page(p, "!document.querySelector('[data-testid=\"activity-row\"]')"));

  // An approval: the counter shows it, and y from the stream allows.
  ASSERT_TRUE(p.js(type_js("needs approval") +
                   key_js("document.querySelector('[data-testid=\"composer\"]')", "Enter") +
                   " return true;"));
  ASSERT_OK_VALUE(
      card, wait_in_page(p, "document.querySelector('[data-testid=\"approval-card\"]') !== null"));
  ASSERT_OK_VALUE(
      waiting,
      wait_in_page(
          p, "document.querySelector('[data-testid=\"waiting-counter\"]')?.textContent === '01'"));
  ASSERT_TRUE(p.js("document.querySelector('[data-testid=\"stream\"]').focus();" +
                   key_js("document.querySelector('[data-testid=\"stream\"]')", "y") +
                   " return true;"));
  ASSERT_OK_VALUE(answered,
                  wait_in_page(p, "!document.querySelector('[data-testid=\"approval-card\"]')"));
  ASSERT_OK_VALUE(after,
                  wait_in_page(p, R"([...document.querySelectorAll('[data-testid="assistant-row"]')]
      .map((r) => r.textContent).find((t) => t === 'Stand-in reply to: needs approval'))"));
  ASSERT_OK_VALUE(
      cleared,
      wait_in_page(
          p, "document.querySelector('[data-testid=\"waiting-counter\"]')?.textContent === '00'"));

  // The palette opens on Ctrl+K and closes on Escape.
  ASSERT_TRUE(
      p.js("document.body.focus();" + key_js("window", "k", ", ctrlKey: true") + " return true;"));
  ASSERT_OK_VALUE(
      palette,
      wait_in_page(
          p,
          "document.querySelector('[data-testid=\"palette\"] input') === document.activeElement"));
  ASSERT_TRUE(p.js(key_js("document.activeElement", "Escape") + " return true;"));
  ASSERT_OK_VALUE(closed, wait_in_page(p, "!document.querySelector('[data-testid=\"palette\"]')"));

  // The close button asks first; Enter quits completely, the program ends with 0 and stops its
  // host.
  ASSERT_TRUE(p.request({{"close", true}}));
  ASSERT_OK_VALUE(
      dialog,
      wait_in_page(
          p,
          "document.querySelector('[data-testid=\"quit-dialog\"]')?.getAttribute('aria-label')"));
  EXPECT_EQ(dialog, "Quit Norvanta?");
  // The dialog has taken the focus once its keys are live.
  ASSERT_OK_VALUE(
      focused,
      wait_in_page(p, "!!document.activeElement?.closest('[data-testid=\"quit-dialog\"]')"));
  EXPECT_TRUE(process_alive(p.pid()));
  // From nowhere in particular (the default button holds the focus and Enter is its own there),
  // Enter confirms the default quit.
  (void)p.js("document.activeElement?.blur();" + key_js("document.body", "Enter") + " return true;",
             5s);
  auto exited = p.wait_exit(20s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  EXPECT_TRUE(wait_gone(*host_pid));
}

// The input focus taken from every window, as when the user turns to another program.
void focus_elsewhere() {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetInputFocus(d, None, RevertToNone, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// The window in front with the keyboard's focus, as the page sees it.
Result<json> focus_window(ProgramProcess& p) {
  if (auto focused = p.request({{"focus", true}}); !focused) return focused.error();
  return wait_in_page(p, "document.hasFocus()");
}

constexpr const char* kCard = "document.querySelector('[data-testid=\"approval-card\"]')";

// Keys pressed on the keyboard reach the page through the engine: a key that answers an approval
// answers nothing while the quit dialog is open above the page, and answers once it is closed; the
// palette's key opens the palette.
TEST_F(MainRoad, KeysAnswerAnApprovalOnlyWithNothingOpenAboveThePage) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();
  ASSERT_OK_VALUE(session, open_new_session(p, "keyed"));
  ASSERT_TRUE(p.js(type_js("needs approval") +
                   key_js("document.querySelector('[data-testid=\"composer\"]')", "Enter") +
                   " return true;"));
  ASSERT_OK_VALUE(card, wait_in_page(p, std::string(kCard) + " !== null"));
  ASSERT_OK_VALUE(focused, focus_window(p));
  ASSERT_TRUE(p.js("document.querySelector('[data-testid=\"stream\"]').focus(); return true;"));

  // Ctrl+K opens the palette, Escape closes it.
  ASSERT_TRUE(press_keys({XK_Control_L, XK_k}));
  ASSERT_OK_VALUE(
      palette,
      wait_in_page(
          p,
          "document.querySelector('[data-testid=\"palette\"] input') === document.activeElement"));
  ASSERT_TRUE(press_keys({XK_Escape}));
  ASSERT_OK_VALUE(closed, wait_in_page(p, "!document.querySelector('[data-testid=\"palette\"]')"));

  // The quit dialog open: n, y and a answer nothing. Escape closes the dialog after them, so once
  // it is gone the page has handled all three.
  ASSERT_TRUE(p.request({{"close", true}}));
  ASSERT_OK_VALUE(
      dialog,
      wait_in_page(p, "!!document.activeElement?.closest('[data-testid=\"quit-dialog\"]')"));
  ASSERT_TRUE(press_keys({XK_n}));
  ASSERT_TRUE(press_keys({XK_y}));
  ASSERT_TRUE(press_keys({XK_a}));
  ASSERT_TRUE(press_keys({XK_Escape}));
  ASSERT_OK_VALUE(gone,
                  wait_in_page(p, "!document.querySelector('[data-testid=\"quit-dialog\"]')"));
  ASSERT_OK_VALUE(still, p.js(std::string("const card = ") + kCard + R"(;
    return {card: card !== null,
            answering: card ? [...card.querySelectorAll('button')].some((b) => b.disabled) : null,
            counter: document.querySelector('[data-testid="waiting-counter"]')?.textContent};)"));
  EXPECT_EQ(still, (json{{"card", true}, {"answering", false}, {"counter", "01"}}));
  EXPECT_TRUE(process_alive(p.pid()));

  // With nothing above the page, y allows: the agent goes on and answers.
  ASSERT_TRUE(p.js("document.querySelector('[data-testid=\"stream\"]').focus(); return true;"));
  ASSERT_TRUE(press_keys({XK_y}));
  ASSERT_OK_VALUE(after,
                  wait_in_page(p, R"([...document.querySelectorAll('[data-testid="assistant-row"]')]
      .map((r) => r.textContent).find((t) => t === 'Stand-in reply to: needs approval'))"));
  ASSERT_OK_VALUE(answered, wait_in_page(p, std::string("!") + kCard));
  ASSERT_OK_VALUE(stream, p.js("return document.querySelector('[data-testid=\"stream\"]')"
                               ".textContent;"));
  EXPECT_EQ(stream.get<std::string>().find("Denied"), std::string::npos) << stream;
  (void)session;
}

// With the window in the background, the store's notifications reach the notification server on
// the session bus as desktop notifications: the last busy session finishing ("A session finishes
// out of sight" turned off in the settings, so no alert stands in for it), then an approval.
TEST_F(MainRoad, NotificationsReachTheDesktopWhileTheWindowIsInTheBackground) {
  auto peer = FakeDesktopPeer::start(dir_.path() + "/peer.log");
  ASSERT_TRUE(peer) << peer.message();
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();
  ASSERT_OK_VALUE(session, open_new_session(p, "out of sight"));
  ASSERT_OK_VALUE(turned_off, wait_in_page(p, R"((() => {
      if (!document.querySelector('.nv-settings-backdrop')) {
        [...document.querySelectorAll('.nv-header button')].find((b) => b.textContent.trim() === 'Settings')?.click();
        return null;
      }
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent.includes('A session finishes out of sight'));
      const box = label?.querySelector('input') ?? null;
      if (box?.checked) box.click();
      return box && !box.checked;
    })())"));
  ASSERT_TRUE(p.js(key_js("document.activeElement ?? window", "Escape") + " return true;"));
  ASSERT_OK_VALUE(focused, focus_window(p));
  focus_elsewhere();
  ASSERT_OK_VALUE(away, wait_in_page(p, "!document.hasFocus()"));

  const std::string id = session.get<std::string>();
  ASSERT_TRUE(host_call(*ws_, "m1", "agents.send", {{"sessionId", id}, {"text", "hello"}}, 10s));
  auto done = wait_file_has(peer->log(), "'All done', '1 sessions are waiting for input'");
  EXPECT_TRUE(done) << done.message();
  ASSERT_TRUE(
      host_call(*ws_, "m2", "agents.send", {{"sessionId", id}, {"text", "needs approval"}}, 10s));
  auto approval =
      wait_file_has(peer->log(), "'Awaiting approval', 'out of sight — agent is blocked, waiting'");
  EXPECT_TRUE(approval) << approval.message();
}

// A file dropped on the composer, or anywhere on the session view, is attached: the host saved it
// and the composer shows its chip.
TEST_F(MainRoad, AFileDroppedOnTheSessionViewReachesTheComposer) {
  auto started = ProgramProcess::start(options());
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();
  ASSERT_OK_VALUE(session, open_new_session(p, "dropped on"));
  // The drop as the engine delivers a file dragged in from the desktop: dragenter and dragover on
  // the target, then the drop, with one data transfer holding the file.
  const std::string drop = R"(
    const drop = (selector, name, text) => {
      const target = document.querySelector(selector);
      const data = new DataTransfer();
      data.items.add(new File([text], name, {type: 'text/plain'}));
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: data}));
      }
    };
  )";
  ASSERT_TRUE(
      p.js(drop + "drop('[data-testid=\"composer\"]', 'notes.txt', 'hello'); return true;"));
  ASSERT_OK_VALUE(one, wait_in_page(p, R"((() => {
      const c = [...document.querySelectorAll('.nv-composer .nv-file-chip')].map((c) => c.textContent);
      return c.length === 1 ? c : null; })())"));
  EXPECT_NE(one[0].get<std::string>().find("notes.txt"), std::string::npos) << one;
  ASSERT_TRUE(p.js(drop + "drop('[data-testid=\"stream\"]', 'more.txt', 'more'); return true;"));
  ASSERT_OK_VALUE(two, wait_in_page(p, R"((() => {
      const c = [...document.querySelectorAll('.nv-composer .nv-file-chip')].map((c) => c.textContent);
      return c.length === 2 ? c : null; })())"));
  EXPECT_NE(two[1].get<std::string>().find("more.txt"), std::string::npos) << two;
  (void)session;
}

// The keys and the wheel that scroll the list in this engine, pressed on the keyboard and turned
// over the list while an answer streams into a page that stalls right after the input (a loaded
// machine's page): the list lets go of the bottom where the engine scrolls it up, so the reader's
// scroll is not undone by the next delta, and keeps following where the engine scrolls nothing.
// WebKitGTK scrolls a line up for the up arrow with any modifier held and for the wheel with Ctrl,
// and nowhere for Page Up or Home with a modifier. End follows the bottom again before each.
TEST_F(MainRoad, ScrollKeysAndTheWheelLetGoOfTheBottomExactlyWhereTheEngineScrolls) {
  auto started = ProgramProcess::start(front_end_options({{"STANDIN_CONTROL", "1"}}));
  ASSERT_TRUE(started) << started.message();
  ProgramProcess& p = started.value();
  ASSERT_OK_VALUE(session, open_new_session(p, "scroll keys"));
  ASSERT_TRUE(host_call(
      *ws_, "k", "standin.stream",
      {{"sessionId", session}, {"count", 30000}, {"perSecond", 40}, {"text", "more words\n\n"}},
      10s));
  ASSERT_OK_VALUE(focused, focus_window(p));
  constexpr const char* kList = "document.querySelector('[data-testid=\"stream\"]')";
  // An expression of the page's that runs `body` with `el` the list.
  const auto on_list = [&](const std::string& body) {
    return std::string("(() => { const el = ") + kList + "; " + body + " })()";
  };
  const std::string from_bottom =
      on_list("return el.scrollHeight - el.clientHeight - el.scrollTop;");
  struct Case {
    const char* name;
    // The keys pressed, or with `wheel` those held while the wheel turns.
    std::initializer_list<unsigned long> keys;
    bool wheel;
    bool scrolls;
  };
  const Case cases[] = {
      {"Up", {XK_Up}, false, true},
      {"Page_Up", {XK_Page_Up}, false, true},
      {"Home", {XK_Home}, false, true},
      {"Shift+space", {XK_Shift_L, XK_space}, false, true},
      {"Ctrl+Up", {XK_Control_L, XK_Up}, false, true},
      {"Shift+Up", {XK_Shift_L, XK_Up}, false, true},
      {"Alt+Up", {XK_Alt_L, XK_Up}, false, true},
      {"Ctrl+Home", {XK_Control_L, XK_Home}, false, false},
      {"Shift+Page_Up", {XK_Shift_L, XK_Page_Up}, false, false},
      {"the wheel", {}, true, true},
      {"Ctrl and the wheel", {XK_Control_L}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key that went elsewhere (the list's focus lost on a loaded machine) scrolls nothing of the
    // list: the case is run once more.
    for (int attempt = 1;; ++attempt) {
      // The list holds the keyboard's focus (on a loaded machine the window may still be settling
      // it), and follows the answer as it grows taller than the view: End takes it to the bottom,
      // and once End's own smooth scroll is over the list is still at the bottom after the answer
      // grew further.
      ASSERT_OK_VALUE(window_focused, focus_window(p));
      ASSERT_OK_VALUE(list_focused,
                      wait_in_page(p, on_list("if (document.activeElement !== el) el.focus();"
                                              " return document.activeElement === el;")));
      ASSERT_TRUE(press_keys({XK_End}));
      std::this_thread::sleep_for(1000ms);
      ASSERT_OK_VALUE(height,
                      wait_in_page(p, on_list("return el.scrollHeight > el.clientHeight + 400 && " +
                                              from_bottom + " <= 80 && el.scrollHeight;")));
      ASSERT_OK_VALUE(following,
                      wait_in_page(p, on_list("return el.scrollHeight > " + height.dump() +
                                              " + 100 && " + from_bottom + " <= 80;")));
      // The stall, where the input went and the highest place the list reaches after it; where on
      // the screen the list's middle is.
      ASSERT_OK_VALUE(middle, p.js(std::string("const el = ") + kList + R"(;
        const seen = { top: el.scrollTop, highest: el.scrollTop };
        window.__nvKeyScroll = seen;
        el.addEventListener("scroll", () => (seen.highest = Math.min(seen.highest, el.scrollTop)));
        const stall = (e) => {
          if (["Control", "Shift", "Alt", "Meta"].includes(e.key)) return;
          window.removeEventListener("keydown", stall);
          el.removeEventListener("wheel", stall);
          seen.top = seen.highest = el.scrollTop;
          seen.input = e.type;
          seen.onList = el.contains(e.target);
          seen.target = e.target.tagName + " " + e.target.className;
          const until = performance.now() + 800;
          while (performance.now() < until);
        };
        window.addEventListener("keydown", stall);
        // Not passive: the engine hands the wheel to the page before it scrolls, as it does a
        // key, instead of scrolling at once on its own thread and telling the page after.
        el.addEventListener("wheel", stall, { passive: false });
        const r = el.getBoundingClientRect();
        return [Math.round(screenX + r.left + r.width / 2), Math.round(screenY + r.top + r.height / 2)];)"));
      const auto give = [&] {
        return c.wheel ? wheel_up_at(middle[0].get<int>(), middle[1].get<int>(), c.keys)
                       : press_keys(c.keys);
      };
      ASSERT_TRUE(give());
      // An input the X server did not pass on (it happens on a loaded machine) is given once more;
      // what the page does with it is judged only once it has come.
      if (!wait_in_page(p, "!!window.__nvKeyScroll.input", 5s)) {
        ASSERT_TRUE(give());
      }
      ASSERT_OK_VALUE(reached, wait_in_page(p, "window.__nvKeyScroll"));
      if (!reached["onList"].get<bool>()) {
        if (attempt < 2) continue;
        ADD_FAILURE() << "the input went to " << reached["target"] << ", not to the list";
        break;
      }
      // A list that let go stands while the answer grows below it, one that follows comes back
      // to the bottom after each delta: whichever it does shows once some paragraphs came.
      std::this_thread::sleep_for(1500ms);
      auto placed = wait_in_page(p, from_bottom + (c.scrolls ? " > 400" : " <= 80"));
      ASSERT_OK_VALUE(after,
                      p.js("return { ...window.__nvKeyScroll, fromBottom: " + from_bottom + " };"));
      EXPECT_TRUE(placed) << placed.message() << " " << after;
      if (c.scrolls) {
        EXPECT_GE(after["top"].get<double>() - after["highest"].get<double>(), 30) << after;
      }
      break;
    }
  }
  ASSERT_TRUE(host_call(*ws_, "s", "standin.stopStream", {{"sessionId", session}}, 10s));
}

}  // namespace
}  // namespace nv::test
