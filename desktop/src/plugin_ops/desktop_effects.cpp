/*
 * Carries out desktop requests through GTK, GIO, D-Bus and child processes. Sounds and the editor
 * share one path, spawn_detached, which reports only whether the program started and leaves
 * reaping to the main loop. Sounds and file display each have a second route that is tried when
 * the first fails. D-Bus calls here are synchronous and hold up the calling thread until they
 * finish. Sound and badge failures are only logged, while trash, reveal and editor failures go
 * back to the caller.
 */
#include "plugin_ops/desktop_effects.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "context/app_context.h"
#include "webview/gobject_ref.h"

namespace nv {
namespace {

// Shared by all alerts in the process, so that the advice about missing players is logged once and
// not at every notification.
std::atomic<bool> g_sound_warning_written{false};

bool has_metadata(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starts the program with the window's environment, folder and standard streams.
Result<SpawnedProcess> spawn_inherited(const std::string& program,
                                       const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.program = program;
  // By convention argv[0] is the program itself; the caller's arguments follow it.
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.group = ProcessGroup::kInherit;
  opts.fds = {{0, 0}, {1, 1}, {2, 2}};
  return spawn_process(opts);
}

}  // namespace

// Kinds not named here get the critical "message" sound, so a new kind is still noticed without a
// change to this table.
AlertSound alert_sound(std::string_view kind) {
  if (kind == "done" || kind == "all_done") return {"complete", false};
  if (kind == "error") return {"dialog-error", true};
  return {"message", true};
}

// Success means only that the child started; its later exit status is discarded. The watch
// attaches to GLib's default main context, so reaping depends on that loop running.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  auto spawned = spawn_inherited(program, args);
  if (!spawned) return spawned.error();
  // The main loop reaps the player when it ends; nothing waits for it.
  g_child_watch_add(
      spawned->pid, [](GPid, gint, gpointer) {}, nullptr);
  return ok_result();
}

void alert(GtkWindow* window, std::string_view kind, bool sound) {
  AlertSound s = alert_sound(kind);
  // The fallback is for a player that can't be started. One that starts and then fails to play
  // counts as success here.
  if (sound && !spawn_detached("canberra-gtk-play", {"-i", std::string(s.sound)})) {
    std::string file = "/usr/share/sounds/freedesktop/stereo/" + std::string(s.sound) + ".oga";
    // The file is checked first because paplay would start even without it, and that would pass
    // for a played sound.
    bool played = has_metadata(file) && spawn_detached("paplay", {file}).ok();
    // exchange returns the old value, so only the first failure sees false and logs. It is
    // evaluated last, so a successful sound doesn't use up the warning.
    if (!played && !g_sound_warning_written.exchange(true)) {
      log_line(kTagAlert,
               "no way to play a sound: install libcanberra-gtk3 (canberra-gtk-play) or "
               "pulseaudio-utils (paplay). Notifications still go out; only the sound is missing.");
    }
  }
  // X11 has one attention request, the urgency hint, for both levels.
  if (window) gtk_window_set_urgency_hint(window, TRUE);
}

void set_badge(GtkWindow* window, uint32_t count) {
  if (!window) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log_line(kTagBadge, webview::take_error_text(error));
    return;
  }
  std::string app_uri = "application://" + std::string(kPackageName) + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  // A count of 0 is sent with count-visible false, which hides the badge; 3 sends count 3 and
  // true.
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  // With no destination name the signal is broadcast to whichever launchers listen. g_variant_new
  // consumes the builder and the emit call takes the floating result, so neither is freed here.
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/norvanta",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", app_uri.c_str(), &props), &error)) {
    log_line(kTagBadge, webview::take_error_text(error));
  }
  (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

Result<void> trash_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!ok) return Error("Error during a `trash` operation: " + webview::take_error_text(error));
  return ok_result();
}

// Tries the file manager's own interface first and the portal second. The bus reference has to be
// released on each way out after it is obtained.
Result<void> reveal_path(const std::string& path) {
  std::string canonical = NV_TRY(canonical_path(path));

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Error(webview::take_error_text(error));
  char* uri = g_filename_to_uri(canonical.c_str(), nullptr, nullptr);
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_free(uri);
  if (reply) {
    g_variant_unref(reply);
    g_object_unref(bus);
    return ok_result();
  }
  // Kept so that a portal failure can report both causes. Taking the text leaves the variable to
  // be reset, as GLib expects a null error before the next call.
  std::string first = webview::take_error_text(error);
  error = nullptr;
  // The portal takes the item as an open descriptor.
  UniqueFd fd(::open(canonical.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    g_object_unref(bus);
    return last_os_error(canonical);
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  // The list duplicates the descriptor, so fd still closes its own copy. The returned index, not
  // the descriptor number, is what the "h" argument below carries.
  int index = g_unix_fd_list_append(fds, fd.get(), &error);
  if (index < 0) {
    g_object_unref(fds);
    g_object_unref(bus);
    return Error(webview::take_error_text(error));
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory",
      g_variant_new("(sha{sv})", "", index, &options), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, fds,
      nullptr, nullptr, &error);
  g_object_unref(fds);
  g_object_unref(bus);
  // The joined text has the file manager's error before the portal's.
  if (!reply) return Error(first + "; " + webview::take_error_text(error));
  g_variant_unref(reply);
  return ok_result();
}

// PATH entries come first, in order, then the fixed places. "/usr/bin::tools:/opt/x" gives
// "/usr/bin/code" and "/opt/x/code", then the three fixed paths, so "/usr/bin/code" appears twice;
// duplicates are kept.
std::vector<std::string> editor_candidates(const std::optional<std::string>& path_env) {
  std::vector<std::string> out;
  if (path_env) {
    size_t pos = 0;
    for (;;) {
      size_t colon = path_env->find(':', pos);
      std::string dir =
          path_env->substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // Empty and relative entries are dropped because they would depend on the window's current
      // folder.
      if (!dir.empty() && dir[0] == '/') out.push_back(dir + "/code");
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  for (const char* fixed : {"/usr/bin/code", "/usr/local/bin/code", "/snap/bin/code"}) {
    out.emplace_back(fixed);
  }
  return out;
}

// The first regular file among the candidates decides the outcome: if it can't be started, its
// error is returned and later candidates aren't tried.
Result<void> open_in_ide(const std::string& path, std::optional<uint32_t> line) {
  std::string target = line ? path + ":" + std::to_string(*line) : path;
  const char* path_env = std::getenv("PATH");
  auto candidates =
      editor_candidates(path_env ? std::optional<std::string>(path_env) : std::nullopt);
  for (const auto& candidate : candidates) {
    if (!is_regular(candidate)) continue;
    // Started and left to itself: the editor's own launcher returns at once.
    if (auto started = spawn_detached(candidate, {"-g", target}); !started) {
      return Error(candidate + ": " + started.message());
    }
    return ok_result();
  }
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
  return Error("VS Code's `code` command was not found (looked in: " + list +
               "). In VS Code, run \"Shell Command: Install 'code' command in PATH\".");
}

// A minimised window is restored and a hidden one shown before it is presented; null is ignored.
void focus_window(GtkWindow* window) {
  if (!window) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

}  // namespace nv
