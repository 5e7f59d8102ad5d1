// Views that the page loads only when first shown, in the real window: their script files come
// from the window's embedded front end through its own scheme, under the page's content security
// policy, and the views open and work.
#include <gtest/gtest.h>

#include "program/program_process.h"
#include "program/window_test.h"

namespace nv::test {
namespace {

using nlohmann::json;

// A sheet at "/assets/SettingsView-abc123.css" is listed as "SettingsView". A link whose sheet is
// still loading or holds no rules is left out.
constexpr const char* kHelpers = R"JS(
  const button = (text, scope = document) => scope && [...scope.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  // The style sheets of the page's parts that have come in (loaded, with rules), by name without
  // their content hash: a view loaded when first shown brings its own.
  const styles = () => [...document.querySelectorAll('link[rel="stylesheet"]')]
    .filter((l) => l.sheet && l.sheet.cssRules.length > 0)
    .map((l) => new URL(l.href).pathname.replace(/^\/assets\//, "").replace(/-[^-]*\.css$/, ""));
)JS";

class LazyViewsWindow : public WindowTest {
 protected:
  // Both helper scripts go in front of each body, so a body can use until, button and styles.
  // Anything a later call must read is kept on window. The 60s covers the whole script, its waits
  // included.
  Result<json> page(ProgramProcess& p, const std::string& body) {
    return p.js(std::string(kPageUntil) + kHelpers + body, 60s);
  }
};

TEST_F(LazyViewsWindow, SettingsAndThePaletteLoadWhenFirstOpenedAndWork) {
  auto started = ProgramProcess::start(front_end_options());
  ASSERT_TRUE(started.ok()) << started.message();
  ProgramProcess& p = started.value();

  // The listener is in place before Settings is clicked, because it hears only refusals that come
  // after it is added.
  ASSERT_OK_VALUE(first, js_settled(p, std::string(kPageUntil) + kHelpers + R"(
    window.__nvRefused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__nvRefused.push(e.blockedURI + " " + e.violatedDirective));
    await until("the application", () => button("Settings"));
    return {main: styles().includes("index"), settings: styles().includes("SettingsView")};
  )"));
  // The false here is the baseline: without it, finding the SettingsView sheet later would not
  // show that opening the view brought it in.
  EXPECT_EQ(first, (json{{"main", true}, {"settings", false}}));

  // Closing hides the backdrop but leaves it in the document, so nav can still be measured at the
  // end: an ancestor's hiding does not change nav's own computed display.
  ASSERT_OK_VALUE(opened, page(p, R"(
    button("Settings").click();
    const nav = await until("the settings categories", () => document.querySelector(".nv-settings-nav"));
    button("Appearance", nav).click();
    await until("the appearance page", () => document.querySelector('[data-testid="theme-dark"]'));
    document.querySelector('.nv-settings-backdrop button[aria-label="Close"]').click();
    await until("the settings closed", () => document.querySelector(".nv-settings-backdrop").hidden);
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, bubbles: true }));
    await until("the command palette", () => document.querySelector('[data-testid="palette"] input'));
    const palette = document.querySelector('[data-testid="palette"] input');
    palette.focus();
    return {settings: styles().includes("SettingsView"), settingsRules: getComputedStyle(nav).display === "flex",
            palette: document.activeElement === palette, refused: window.__nvRefused};
  )"));
  // settingsRules shows that the sheet's rules apply, beyond the sheet having loaded. A refused
  // load would appear in the array as its address and the directive.
  EXPECT_EQ(opened, (json{{"settings", true},
                          {"settingsRules", true},
                          {"palette", true},
                          {"refused", json::array()}}));
}

}  // namespace
}  // namespace nv::test
