/*
 * Serves the page's open and save commands with one modal GTK file chooser. The page's options are
 * fully checked before any widget exists, so a refusal leaves nothing to clean up. The chooser is
 * then configured, run in a nested main loop and destroyed, and the selection is returned as JSON.
 * Cancelling is not an error: it answers null.
 */
#include "plugin_ops/dialog_commands.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "webview/refusals.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

constexpr const char* kOpen = "plugin:dialog|open";
constexpr const char* kSave = "plugin:dialog|save";

// The defaults stand for options the page left out, and an empty title or default_path means not
// given.
struct DialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};

// The options object with every member of the expected type; a refusal in the layer's words.
Result<DialogOptions> read_options(const CommandCall& call) {
  auto bad = [&](const std::string& why) {
    return Error(webview::invalid_args_text("options", call.name, why));
  };
  const json& args = call.args.json();
  DialogOptions out;
  // Absent or null options are valid and give a plain dialog with the defaults.
  if (!args.is_object() || !args.contains("options") || args["options"].is_null()) return out;
  const json& o = args["options"];
  if (!o.is_object()) return bad("expected a map of dialog options");
  // Absent and null both leave the default in place; a value of another type is refused, not
  // converted. The contains test must come first, since indexing a const JSON object with a
  // missing key is undefined.
  auto text = [&](const char* key, std::string& into) -> Result<void> {
    if (!o.contains(key) || o[key].is_null()) return {};
    if (!o[key].is_string()) return bad(std::string(key) + " must be a string");
    into = o[key].get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& into) -> Result<void> {
    if (!o.contains(key) || o[key].is_null()) return {};
    if (!o[key].is_boolean()) return bad(std::string(key) + " must be true or false");
    into = o[key].get<bool>();
    return {};
  };
  if (auto r = text("title", out.title); !r) return r.error();
  if (auto r = text("defaultPath", out.default_path); !r) return r.error();
  if (auto r = flag("directory", out.directory); !r) return r.error();
  if (auto r = flag("multiple", out.multiple); !r) return r.error();
  // A relative path would be resolved against the process's current folder, which the page doesn't
  // know.
  if (!out.default_path.empty() && out.default_path.front() != '/') {
    return bad("defaultPath must be an absolute path");
  }
  if (o.contains("filters") && !o["filters"].is_null()) {
    if (!o["filters"].is_array()) return bad("filters must be a list");
    for (const json& f : o["filters"]) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
          !f.contains("extensions") || !f["extensions"].is_array()) {
        return bad("each filter needs a name and a list of extensions");
      }
      DialogOptions::Filter filter{f["name"].get<std::string>(), {}};
      for (const json& e : f["extensions"]) {
        // Extensions become glob patterns, so path separators and bracket characters are refused.
        // "png" and "tar.gz" pass, as does "*", which run_dialog treats specially.
        if (!e.is_string() || e.get<std::string>().empty() ||
            e.get<std::string>().find_first_of("/\\[]") != std::string::npos) {
          return bad("an extension must be a plain non-empty string");
        }
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// An existing folder is opened itself. For any other path the parent is opened if it exists, and
// the last part is suggested or selected: saving to a new "/home/u/a.txt" shows "/home/u" with
// "a.txt" filled in.
void apply_default_path(GtkFileChooser* chooser, const DialogOptions& o, bool saving) {
  if (o.default_path.empty()) return;
  namespace fs = std::filesystem;
  // The error_code overloads make an unreadable path count as no match instead of throwing.
  std::error_code ec;
  fs::path p(o.default_path);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (fs::is_directory(p.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  }
  // A suggested name is meant for save dialogs and need not exist; an open dialog can only select
  // something already there.
  if (saving) {
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (fs::exists(p, ec)) {
    gtk_file_chooser_select_filename(chooser, p.c_str());
  }
}

CommandResult run_dialog(const CommandCall& call, bool saving) {
  auto options = read_options(call);
  if (!options) return options.error();
  // Saving takes precedence, so "directory" has no effect on a save dialog.
  GtkFileChooserAction action = saving               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWindow* parent = call.app.window(call.window);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options->title.empty() ? nullptr : options->title.c_str(), parent, action, "_Cancel",
      GTK_RESPONSE_CANCEL, saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Limits choices to local files, which have the path names the answer is built from.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // "multiple" is likewise ignored when saving, because a save has one target.
  gtk_file_chooser_set_select_multiple(chooser, !saving && options->multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : options->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "*" stays as it is and matches every name, while "png" becomes "*.png". The temporary
      // string lives until the call ends.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  apply_default_path(chooser, *options, saving);

  json answer = nullptr;
  // Blocks this command until the user answers, but the nested loop keeps handling other events
  // meanwhile. Closing the dialog counts as cancelling.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    json paths = json::array();
    for (GSList* n = names; n; n = n->next) {
      // The JSON array copies the text, so each name, which GTK hands over to the caller, can be
      // freed right after.
      paths.push_back(static_cast<const char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    // The page's "multiple" fixes the shape of the answer: with it, one chosen file still comes
    // back as a list of one; without it, as a bare string.
    if (!saving && options->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths[0];
    }
  }
  // GTK keeps top-level windows alive until they are destroyed, so cancelled dialogs must reach
  // this line too.
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace

// Both commands differ only in the saving flag they pass on.
void register_dialog_commands(webview::App& app) {
  app.add_command(kOpen, {}, [](const CommandCall& call) { return run_dialog(call, false); });
  app.add_command(kSave, {}, [](const CommandCall& call) { return run_dialog(call, true); });
}

}  // namespace nv
