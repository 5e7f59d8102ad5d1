// What the front end asks of the desktop: a sound with an attention request, the launcher badge,
// the trash, showing a file in the file manager, opening a file in the editor, bringing the window
// forward, and the constants that name this desktop's keys and layout. Main thread (the command
// bodies); the sound players are reaped on threads of their own.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nv {

struct AlertSound {
  std::string_view sound;  // the freedesktop sound theme's name
  bool critical;           // the attention level
};
AlertSound alert_sound(std::string_view kind);

// Starts the program (PATH searched) with the window's environment, folder and standard streams; a
// thread reaps it. The system error when it cannot be started.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The sound (when asked) and the attention request on the window, when there is one.
void alert(GtkWindow* window, std::string_view kind, bool sound);

// The count on the application's launcher entry; 0 clears it.
void set_badge(GtkWindow* window, uint32_t count);

// Moves the checked path into the user's trash.
Result<void> trash_path(const std::string& path);

// Shows the checked path in the file manager: org.freedesktop.FileManager1, else the portal.
Result<void> reveal_path(const std::string& path);

// The editor candidates for a PATH value (nothing when unset).
std::vector<std::string> editor_candidates(const std::optional<std::string>& path_env);
// Starts the editor's `code` with "-g" and the path (and line).
Result<void> open_in_ide(const std::string& path, std::optional<uint32_t> line);

void focus_window(GtkWindow* window);

}  // namespace nv
