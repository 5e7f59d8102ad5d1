// Pure parts of the desktop layer: the policy text and its script hashes, asset lookup, argument
// checks and their refusal texts, the permission model, and the bridge's wire format.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "webview/assets.h"
#include "webview/bridge_script.h"
#include "webview/command_args.h"
#include "webview/csp.h"
#include "webview/permissions.h"
#include "webview/refusals.h"
#include "webview/scheme.h"
#include "webview/window.h"

namespace nv {
// The table of pages embedded in the test program. It is declared in the outer namespace, and the
// tests in `nv::webview` find it there by ordinary name lookup.
const webview::AssetTable& test_page_assets();
}

namespace nv::webview {
namespace {

TEST(Csp, InlineScriptsSkipThoseWithSrc) {
  struct Row {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Tag names match in either case, and a closing tag may hold a space. Only a real `src`
  // attribute makes a script external, so `data-src` does not count, and `<scripts>` is another
  // element. The text is kept with its spaces and line breaks, because the hash covers every byte.
  const std::vector<Row> rows = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"text/javascript\">\n b \n</SCRIPT >", {"\n b \n"}},
      {"<script src=\"/x.js\"></script><script>c</script>", {"c"}},
      {"<script type=module crossorigin src=/a.js></script>", {}},
      {"<script data-src=\"x\">d</script>", {"d"}},
      {"<scripts>no</scripts><script>e</script>", {"e"}},
      {"<script>f</script><script>g</script>", {"f", "g"}},
      {"<p>no script</p>", {}},
  };
  for (const auto& row : rows) {
    auto got = inline_scripts(row.html);
    ASSERT_TRUE(got) << row.html;
    std::vector<std::string> texts(got->begin(), got->end());
    EXPECT_EQ(texts, row.scripts) << row.html;
  }
  // A script that is never closed is an error and is not taken as running to the end of the page.
  EXPECT_FALSE(inline_scripts("<script>never closed"));
}

TEST(Csp, HashSourceIsBase64OfSha256) {
  // SHA-256 of "" and of "alert(1)", Base64 with the standard alphabet.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // The single quotes belong to the result: the policy needs them around a hash.
  EXPECT_EQ(script_hash_source("alert(1)"),
            "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(Csp, PolicyTextHasTheSixDirectivesInOrder) {
  std::vector<std::string> hashes = {"'sha256-AAA='"};
  // The hashes follow 'self' in `script-src`. The whole text is compared, so a change of order or
  // spacing fails as well.
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:* ipc:; "
            "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-AAA='; frame-src http://127.0.0.1:*");
}

TEST(Csp, EmbeddedTestPagesCarryThePolicyOfTheirIndex) {
  const AssetTable& t = test_page_assets();
  const Asset* index = find_asset(t, "/");
  ASSERT_NE(index, nullptr);
  auto scripts = inline_scripts(index->bytes);
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 1u);
  // Computes the hash again from the embedded page. If the page and its stored policy ever drift
  // apart, the browser would refuse the inline script, and this comparison fails first.
  std::vector<std::string> hashes = {script_hash_source((*scripts)[0])};
  EXPECT_EQ(t.content_security_policy, content_security_policy(hashes));

  // The tampered page differs from the hashed script by exactly one byte.
  const Asset* tampered = find_asset(t, "/tampered.html");
  ASSERT_NE(tampered, nullptr);
  auto other = inline_scripts(tampered->bytes);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  std::string_view a = (*scripts)[0], b = (*other)[0];
  // Equal lengths keep the loop below within both texts and rule out an inserted or deleted byte.
  ASSERT_EQ(a.size(), b.size());
  int differing = 0;
  // Each comparison adds 0 or 1, so the sum is the number of positions that differ.
  for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
  EXPECT_EQ(differing, 1);
}

TEST(Assets, LookupAndTypes) {
  const AssetTable& t = test_page_assets();
  EXPECT_EQ(find_asset(t, ""), find_asset(t, "/index.html"));
  // Compares pointers, so both paths must lead to the same table entry and not merely to equal
  // content.
  EXPECT_EQ(find_asset(t, "/"), find_asset(t, "/index.html"));
  ASSERT_NE(find_asset(t, "/page.js"), nullptr);
  EXPECT_EQ(find_asset(t, "/page.js")->mime, "text/javascript");
  EXPECT_EQ(find_asset(t, "/index.html")->mime, "text/html");
  // A missing file gives null and not the index page.
  EXPECT_EQ(find_asset(t, "/missing.js"), nullptr);
  // Paths are matched with their leading slash; without it the same name is not found.
  EXPECT_EQ(find_asset(t, "index.html"), nullptr);
  EXPECT_EQ(mime_type_for("/a/b.css"), "text/css");
  EXPECT_EQ(mime_type_for("/font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/x.unknown"), "application/octet-stream");
  // A name that is nothing but a suffix counts as having no extension and gets the general type.
  EXPECT_EQ(mime_type_for(".js"), "application/octet-stream");
}

TEST(Scheme, UriInOrigin) {
  struct Row {
    const char* uri;
    bool in;
  };
  // After the origin, the address must end or go on with a path or query. A plain prefix
  // comparison would accept `localhost.evil` and `localhostx`. An added port also makes it another
  // origin.
  const Row rows[] = {
      {"norvanta-app://localhost", true},
      {"norvanta-app://localhost/", true},
      {"norvanta-app://localhost/index.html?x#y", true},
      {"norvanta-app://localhost?x", true},
      {"norvanta-app://localhost.evil/", false},
      {"norvanta-app://localhost:1/", false},
      {"norvanta-app://localhostx/", false},
      {"http://localhost/", false},
      {"", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(uri_in_origin(r.uri, app_origin("norvanta-app")), r.in) << r.uri;
  }
}

TEST(CommandArgs, RefusalTexts) {
  // The rows hold pointers to these lists, so the lists must outlive the table.
  const std::vector<ArgSpec> badge = {{"count", ArgType::kU32}};
  const std::vector<ArgSpec> ide = {{"path", ArgType::kString}, {"line", ArgType::kOptionalU32}};
  const std::vector<ArgSpec> alert = {{"kind", ArgType::kString}, {"sound", ArgType::kBool}};
  struct Row {
    const char* command;
    const std::vector<ArgSpec>* specs;
    const char* args;
    const char* error;  // empty: accepted
  };
  // Whether a number is an integer depends on how it is written: 1.0 is refused as floating point
  // although it is whole, and 1e20 is reported with all its digits. A null for a required key is a
  // wrong type, while arguments that are null or an array have no keys, so the key is missing.
  // When two arguments are wrong, the one whose spec comes first is reported.
  const Row rows[] = {
      {"set_badge", &badge, R"({"count":0})", ""},
      {"set_badge", &badge, R"({"count":4294967295})", ""},
      {"set_badge", &badge, R"({"count":-1})",
       "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
      {"set_badge", &badge, R"({"count":1.5})",
       "invalid args `count` for command `set_badge`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"set_badge", &badge, R"({"count":1.0})",
       "invalid args `count` for command `set_badge`: invalid type: floating point `1.0`, expected "
       "u32"},
      {"set_badge", &badge, R"({"count":1e20})",
       "invalid args `count` for command `set_badge`: invalid type: floating point "
       "`100000000000000000000.0`, expected u32"},
      {"set_badge", &badge, R"({"count":"3"})",
       "invalid args `count` for command `set_badge`: invalid type: string \"3\", expected u32"},
      {"set_badge", &badge, R"({"count":4294967296})",
       "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"set_badge", &badge, R"({"count":null})",
       "invalid args `count` for command `set_badge`: invalid type: null, expected u32"},
      {"set_badge", &badge, R"({})",
       "invalid args `count` for command `set_badge`: command set_badge missing required key "
       "count"},
      {"set_badge", &badge, R"(null)",
       "invalid args `count` for command `set_badge`: command set_badge missing required key "
       "count"},
      {"set_badge", &badge, R"([3])",
       "invalid args `count` for command `set_badge`: command set_badge missing required key "
       "count"},
      {"open_in_ide", &ide, R"({"path":"/a"})", ""},
      {"open_in_ide", &ide, R"({"path":"/a","line":null})", ""},
      {"open_in_ide", &ide, R"({"path":"/a","line":12})", ""},
      {"open_in_ide", &ide, R"({"path":"/a","line":"12"})",
       "invalid args `line` for command `open_in_ide`: invalid type: string \"12\", expected u32"},
      {"open_in_ide", &ide, R"({"path":7,"line":"12"})",
       "invalid args `path` for command `open_in_ide`: invalid type: integer `7`, expected a "
       "string"},
      {"alert", &alert, R"({"kind":"done"})",
       "invalid args `sound` for command `alert`: command alert missing required key sound"},
      {"alert", &alert, R"({"kind":"done","sound":1})",
       "invalid args `sound` for command `alert`: invalid type: integer `1`, expected a boolean"},
      {"alert", &alert, R"({"kind":["x"],"sound":{}})",
       "invalid args `kind` for command `alert`: invalid type: sequence, expected a string"},
  };
  for (const auto& r : rows) {
    auto result = check_args(r.command, *r.specs, nlohmann::json::parse(r.args), Payload::kJson);
    // An empty expected text marks a row that must be accepted.
    if (*r.error == '\0') {
      EXPECT_TRUE(result) << r.args << ": " << (result ? "" : result.message());
    } else {
      // Stops here when the check wrongly passes, since there is then no error message to compare.
      ASSERT_FALSE(result) << r.args;
      EXPECT_EQ(result.message(), r.error) << r.args;
    }
  }
}

TEST(CommandArgs, BytesPayloadAndCommandsWithoutArguments) {
  const std::vector<ArgSpec> badge = {{"count", ArgType::kU32}};
  // A bytes payload has no keys to look up, so the refusal names the first required key and has a
  // wording of its own.
  auto r = check_args("set_badge", badge, nullptr, Payload::kBytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.message(),
      "command set_badge expected a value for key count but the IPC call used a bytes payload");
  // A command without arguments takes anything.
  EXPECT_TRUE(check_args("host_info", {}, nullptr, Payload::kBytes));
  // Keys that no spec mentions are ignored.
  EXPECT_TRUE(check_args("host_info", {}, nlohmann::json::parse(R"({"x":1})"), Payload::kJson));
}

// The accessors convert values that `check_args` has already accepted. Only the optional one has a
// way to report an absent key.
TEST(CommandArgs, TypedAccess) {
  auto j = nlohmann::json::parse(R"({"path":"/a","line":12,"sound":true})");
  CommandArgs a(j);
  EXPECT_EQ(a.string("path"), "/a");
  EXPECT_EQ(a.u32("line"), 12u);
  EXPECT_EQ(a.optional_u32("line"), 12u);
  EXPECT_EQ(a.optional_u32("missing"), std::nullopt);
  EXPECT_TRUE(a.boolean("sound"));
}

TEST(Refusals, Texts) {
  // The name is repeated exactly as the page sent it, including its capital letter.
  EXPECT_EQ(not_allowed_text("Host_info"), "Command Host_info not allowed by ACL");
  EXPECT_EQ(not_found_text("host_infos"), "Command host_infos not found");
}

TEST(Permissions, IdsAndResolution) {
  // Underscores turn into hyphens, so the command `host_info` is granted as `allow-host-info`.
  EXPECT_EQ(permission_id("allow", "apply_update_relaunch"), "allow-apply-update-relaunch");
  EXPECT_EQ(permission_id("deny", "alert"), "deny-alert");

  constexpr std::string_view names[] = {"alert", "host_info", "quit_app"};
  auto manifest = command_permissions(names);
  // Three commands give six permissions, an allow and a deny for each, kept side by side in the
  // order of the names.
  ASSERT_EQ(manifest.size(), 6u);
  EXPECT_EQ(manifest[0].id, "allow-alert");
  EXPECT_EQ(manifest[1].id, "deny-alert");

  // The grant holds for the window `main` only and names both an allow and a deny for `quit_app`,
  // to show which of them counts.
  auto acl = CommandAcl::resolve(
      manifest, {"main", {"allow-alert", "allow-host-info", "allow-quit-app", "deny-quit-app"}});
  ASSERT_TRUE(acl);
  EXPECT_TRUE(acl->allows("main", "alert"));
  EXPECT_TRUE(acl->allows("main", "host_info"));
  EXPECT_FALSE(acl->allows("main", "quit_app"));  // denied wins
  // A window without a grant may call nothing, and names must match in case and length.
  EXPECT_FALSE(acl->allows("other", "alert"));
  EXPECT_FALSE(acl->allows("main", "Alert"));
  EXPECT_FALSE(acl->allows("main", "alerts"));

  // One unknown permission makes the whole resolution fail, so a misspelt grant is reported and
  // not silently dropped.
  auto bad = CommandAcl::resolve(manifest, {"main", {"allow-nothing"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(), "the grant names an unknown permission allow-nothing");
}

TEST(Bridge, SecretAndScript) {
  std::string a = new_bridge_secret(), b = new_bridge_secret();
  // 32 hexadecimal digits carry 128 bits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each call must produce a new secret.
  EXPECT_NE(a, b);
  std::string script = bridge_script(a);
  // The secret stands in the script as a quoted string literal. Being hexadecimal, it needs no
  // escaping.
  EXPECT_NE(script.find("\"" + a + "\""), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
  // An '@' still in the script would point to a template marker that was not filled in.
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(Bridge, InboundCalls) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string text;
    bool ok;
    InboundRefusal refusal;
  };
  // A secret that is present but wrong, even by the case of its last letter, is told apart from a
  // message of the wrong shape. A missing secret, a negative id, a command that is not a string,
  // and text that is not a JSON object all count as malformed. The first row shows that `args` and
  // `payload` may be left out.
  const std::vector<Row> rows = {
      {R"({"id":1,"cmd":"x","secret":")" + secret + R"("})", true, {}},
      {R"({"id":1,"cmd":"x","secret":"0123456789abcdef0123456789abcdeF"})", false,
       InboundRefusal::kBadSecret},
      {R"({"id":1,"cmd":"x","secret":""})", false, InboundRefusal::kBadSecret},
      {R"({"id":1,"cmd":"x"})", false, InboundRefusal::kMalformed},
      {R"({"id":-1,"cmd":"x","secret":")" + secret + R"("})", false, InboundRefusal::kMalformed},
      {R"({"id":1,"cmd":2,"secret":")" + secret + R"("})", false, InboundRefusal::kMalformed},
      {"not json", false, InboundRefusal::kMalformed},
      {"[1]", false, InboundRefusal::kMalformed},
  };
  for (const auto& r : rows) {
    auto in = parse_inbound_call(r.text, secret);
    EXPECT_EQ(in.ok, r.ok) << r.text;
    // The reason is meaningful only for a refused message, so accepted rows skip it.
    if (!r.ok) {
      EXPECT_EQ(in.refusal, r.refusal) << r.text;
    }
  }
  // A complete message: each field must arrive in the parsed call, and "bytes" must select the
  // bytes payload.
  auto in = parse_inbound_call(
      R"({"id":7,"cmd":"set_badge","args":{"count":2},"payload":"bytes","secret":")" + secret +
          R"("})",
      secret);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(in.call.id, 7u);
  EXPECT_EQ(in.call.cmd, "set_badge");
  EXPECT_EQ(in.call.args, nlohmann::json::parse(R"({"count":2})"));
  EXPECT_EQ(in.call.payload, Payload::kBytes);
}

TEST(Bridge, OutboundMessages) {
  // The keys come out in byte order, because a plain `json` object sorts them. The page does not
  // depend on that order, but these exact comparisons do.
  EXPECT_EQ(reply_message(3, Result<nlohmann::json>(nlohmann::json{{"port", 1}})),
            R"({"id":3,"kind":"reply","ok":true,"value":{"port":1}})");
  // A failed reply carries `error` in place of `value`, and `ok` tells the page which of the two
  // to read.
  EXPECT_EQ(reply_message(4, Result<nlohmann::json>(Error("Command x not found"))),
            R"({"error":"Command x not found","id":4,"kind":"reply","ok":false})");
  EXPECT_EQ(event_message("quit-requested", nullptr),
            R"({"event":"quit-requested","kind":"event","payload":null})");
  // Bytes that are not UTF-8 never make a message unwritable.
  EXPECT_EQ(event_message("host-status", std::string("a\xff")),
            "{\"event\":\"host-status\",\"kind\":\"event\",\"payload\":\"a\xEF\xBF\xBD\"}");
}

TEST(Bridge, WrittenValuesGoOutAsWritten) {
  const std::string status = R"({"state":"ready","port":4321,"token":"t"})";
  // The text is placed in the message as it stands: `state` still comes before `port`, which a
  // parse into a plain `json` object would have turned around.
  EXPECT_EQ(event_message("host-status", JsonText{status}),
            R"({"event":"host-status","kind":"event","payload":)" + status + "}");
  EXPECT_EQ(reply_message(5, CommandResult(JsonText{status})),
            R"({"id":5,"kind":"reply","ok":true,"value":)" + status + "}");
  // An ordered value keeps its order; a plain one comes out in byte order.
  nlohmann::ordered_json ordered;
  // Inserted against the alphabetical order, so that sorting would show.
  ordered["state"] = "failed";
  ordered["message"] = "a\nb \"c\"";
  EXPECT_EQ(CommandResult(ordered).text(), R"({"state":"failed","message":"a\nb \"c\""})");
  // Converting to a plain `json` value loses the insertion order, so `message` moves ahead of
  // `state`.
  EXPECT_EQ(CommandResult(nlohmann::json(ordered)).text(),
            R"({"message":"a\nb \"c\"","state":"failed"})");
  // Asking for the value parses the written text, so both forms of a result can be read the same
  // way.
  EXPECT_EQ(CommandResult(JsonText{status}).value(), nlohmann::json::parse(status));
  // Errors are escaped even though written JSON is passed through untouched.
  EXPECT_EQ(reply_message(6, CommandResult(Error("bad \"x\""))),
            R"({"error":"bad \"x\"","id":6,"kind":"reply","ok":false})");
}

TEST(Bridge, JsonTextIsExactlyOneValue) {
  // Blanks around a value are fine, but nothing else may follow it. `{"a":1},{"b":2}` matters
  // most: placed inside a list it would silently become two entries. A byte that is not UTF-8
  // makes a string invalid, and `undefined` is JavaScript but not JSON.
  const struct {
    std::string text;
    bool valid;
  } rows[] = {
      {R"({"b":1,"a":2})", true},
      {"null", true},
      {R"("shutdown")", true},
      {" [1, 2] ", true},
      {"", false},
      {"{", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1},{"b":2})", false},
      {"undefined", false},
      {"\"a\xff\"", false},
      {R"({"a":1}])", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_json_text(r.text), r.valid) << r.text;
}

}  // namespace
}  // namespace nv::webview

namespace nv::webview {
namespace {

// GTK switches the process to the user's locale; in a comma-decimal one the colour must still
// read as CSS, and GTK's own parser must take it.
TEST(WindowBackground, CssIsTheSameUnderACommaDecimalLocale) {
  // Copied into a string because the pointer `setlocale` returns may be overwritten by the next
  // call.
  std::string before = std::setlocale(LC_ALL, nullptr);
  // A failed call changes nothing, so leaving the test here needs no restoring.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
      << "the de_DE.UTF-8 locale is missing (scripts/setup.sh generates it)";
  char probe[16];
  // Makes sure the test can fail at all: if the locale still wrote a point, the checks below would
  // pass for the wrong reason.
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5");  // the locale really writes commas
  // Colours stay whole numbers while the alpha is divided by 255 and written with three decimals:
  // 128 / 255 is 0.50196, which becomes 0.502.
  struct Case {
    Rgba colour;
    std::string css;
  } cases[] = {
      {{20, 20, 20, 255}, "window { background-color: rgba(20, 20, 20, 1.000); }"},
      {{1, 2, 3, 0}, "window { background-color: rgba(1, 2, 3, 0.000); }"},
      {{255, 0, 128, 128}, "window { background-color: rgba(255, 0, 128, 0.502); }"},
  };
  for (const auto& c : cases) {
    std::string css = background_css(c.colour);
    EXPECT_EQ(css, c.css);
    // Comparing the text is not enough, since GTK reads it under the same locale; loading it shows
    // that the parser accepts the point.
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    EXPECT_TRUE(gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(provider);
  }
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
}  // namespace nv::webview
