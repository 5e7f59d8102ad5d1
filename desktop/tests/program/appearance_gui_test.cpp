// Themes in the real window (WebKitGTK under a private X server): a preset chosen on the appearance
// page, a copy made into a theme file by the stand-in host and edited, and the light side, each
// read back from the tokens applied to the page's root element.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Page helpers (beside the shared `until`): a form value set the way a user's input reaches React,
// the root's applied variables, and a click on a button by its text.
constexpr const char* kHelpers = R"JS(
  const setValue = (el, v) => {
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, v);
    el.dispatchEvent(new Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
  };
  const root = () => document.documentElement;
  const token = (name) => root().style.getPropertyValue(name);
  const button = (text, scope = document) => scope && [...scope.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
)JS";

class AppearanceWindow : public WindowTest {
 protected:
  Result<ProgramProcess> start() {
    // The stand-in keeps its theme files under this folder.
    return ProgramProcess::start(front_end_options({{"QV_DATA_DIR", dir_.path() + "/data"}}));
  }

  Result<json> page(ProgramProcess& p, const std::string& body) {
    return p.js(std::string(kPageUntil) + kHelpers + body, 60s);
  }

  // The first look is made again when the page's loading cuts it short.
  Result<json> first_look(ProgramProcess& p, const std::string& body) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = page(p, body);
      if (r || std::chrono::steady_clock::now() > deadline) return r;
    }
  }
};

TEST_F(AppearanceWindow, ChoosingCopyingEditingAndSwitchingSidesAppliesTheTokens) {
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();

  // The application is up and connected: the dark preset's tokens are on the root.
  ASSERT_OK_VALUE(first, first_look(p, R"(
    await until("the application", () => button("Settings"));
    await until("the dark preset applied", () => token("--color-surface-floor") === "#141414");
    return {theme: root().dataset.theme, ink: token("--color-ink")};
  )"));
  EXPECT_EQ(first, (json{{"theme", "dark"}, {"ink", "#d9d9d9"}}));

  // A preset chosen for the dark side.
  ASSERT_OK_VALUE(preset, page(p, R"(
    button("Settings").click();
    const nav = await until("the categories", () => button("Appearance", document.querySelector(".nv-settings-nav")));
    nav.click();
    const select = await until("the dark theme choice", () => document.querySelector('[data-testid="theme-dark"]'));
    setValue(select, "hc-dark");
    await until("the high-contrast floor", () => token("--color-surface-floor") === "#000000");
    return {theme: root().dataset.theme, base: root().dataset.themeBase, ink: token("--color-ink")};
  )"));
  EXPECT_EQ(preset, (json{{"theme", "hc-dark"}, {"base", "dark"}, {"ink", "#f0f0f0"}}));

  // Customise copies it into a file of the host's, which becomes the dark theme; an edit of one
  // token reaches the page, and the file on disk holds it.
  ASSERT_OK_VALUE(edited, page(p, R"(
    button("Customise…").click();
    const field = await until("the editor's text field", () => document.querySelector('input[data-token="ink"]'));
    await until("the copy chosen for the dark side",
                () => document.querySelector('[data-testid="theme-dark"]').value === "high-contrast-dark-copy" && field.value === "#f0f0f0");
    // Looked up again: the editor may have been drawn anew while the copy was being chosen.
    const ink = document.querySelector('input[data-token="ink"]');
    ink.focus();
    // Typed again until the drawn field keeps it (a render of the editor still under way can put the
    // old text back); Enter then comes as its own event, as it does from a keyboard.
    for (let i = 0; i < 200 && !(ink.value === "#abcdef" && i > 0); i++) {
      if (ink.value !== "#abcdef") setValue(ink, "#abcdef");
      await new Promise((f) => requestAnimationFrame(f));
    }
    ink.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until("the edited ink", () => token("--color-ink") === "#abcdef");
    return {name: document.querySelector('[data-theme-file] strong').textContent, theme: root().dataset.theme,
            floor: token("--color-surface-floor"), text: token("--color-text")};
  )"));
  // A theme file builds on the first preset of its base.
  EXPECT_EQ(edited, (json{{"name", "High contrast dark copy"},
                          {"theme", "dark"},
                          {"floor", "#000000"},
                          {"text", "#abcdef"}}));
  std::string saved = file_text(dir_.path() + "/data/themes/high-contrast-dark-copy.json");
  EXPECT_NE(saved.find("\"ink\": \"#abcdef\""), std::string::npos) << saved;

  // The light side shows its own preset; the custom dark tokens leave the root.
  ASSERT_OK_VALUE(light, page(p, R"(
    button("Light").click();
    await until("the light floor", () => token("--color-surface-floor") === "#e8e8e8");
    return {base: root().dataset.themeBase, ink: token("--color-ink"),
            painted: getComputedStyle(document.body).color};
  )"));
  EXPECT_EQ(light, (json{{"base", "light"}, {"ink", "#1d1d1d"}, {"painted", "rgb(29, 29, 29)"}}));
  EXPECT_FALSE(fs::exists(dir_.path() + "/data/themes/dark.json"));
}

}  // namespace
}  // namespace nv::test
