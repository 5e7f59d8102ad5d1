/*
 * Reads and checks all the page's arguments first, so a wrong kind or button set is refused before
 * a widget exists. The dialog then runs in a nested main loop, which holds the command back until
 * the user answers. It is destroyed before its response id is turned into the JSON result.
 */
#include "plugin_ops/message_dialog_commands.h"

#include <gtk/gtk.h>

#include "plugin_ops/plugin_args.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

// GTK's own response ids are negative, so a positive one cannot be mistaken for them.
constexpr int kThird = 3;  // the response id of YesNoCancel's Cancel

CommandResult message(const CommandCall& call) {
  auto text = arg_text(call, "message");
  if (!text) return text.error();
  auto title = arg_optional_text(call, "title");
  if (!title) return title.error();
  auto kind = arg_optional_text(call, "kind");
  if (!kind) return kind.error();
  auto buttons = arg_optional_text(call, "buttons");
  if (!buttons) return buttons.error();
  auto ok_label = arg_optional_text(call, "okLabel");
  if (!ok_label) return ok_label.error();
  auto cancel_label = arg_optional_text(call, "cancelLabel");
  if (!cancel_label) return cancel_label.error();

  GtkMessageType type = GTK_MESSAGE_INFO;
  std::string k = kind->value_or("info");
  if (k == "warning") {
    type = GTK_MESSAGE_WARNING;
  } else if (k == "error") {
    type = GTK_MESSAGE_ERROR;
  } else if (k != "info") {
    return bad_arg(call, "kind", "expected \"info\", \"warning\" or \"error\"");
  }
  std::string b = buttons->value_or("Ok");
  if (b != "Ok" && b != "OkCancel" && b != "YesNo" && b != "YesNoCancel") {
    return bad_arg(call, "buttons", "expected \"Ok\", \"OkCancel\", \"YesNo\" or \"YesNoCancel\"");
  }

  GtkWindow* parent = call.app.window(call.window);
  // The text is passed through "%s" so that a percent sign in it is shown and not read as a
  // format. The box starts without buttons, and those of the chosen set are added below.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", text->c_str());
  if (*title) gtk_window_set_title(GTK_WINDOW(dialog), (*title)->c_str());
  // A prefix test, so it holds for both YesNo and YesNoCancel.
  bool yes_no = b.rfind("YesNo", 0) == 0;
  if (b == "OkCancel" || b == "YesNoCancel") {
    const char* cancel = cancel_label->has_value() ? (*cancel_label)->c_str() : "_Cancel";
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel,
                          b == "YesNoCancel" ? kThird : GTK_RESPONSE_CANCEL);
  }
  if (yes_no) gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO);
  const char* accept = ok_label->has_value() ? (*ok_label)->c_str() : yes_no ? "_Yes" : "_OK";
  gtk_dialog_add_button(GTK_DIALOG(dialog), accept, yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);

  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Tested apart because 3 would otherwise give false, the same answer as No. A box closed without
  // a button gives GTK_RESPONSE_DELETE_EVENT, which ends as false.
  if (response == kThird) return json("Cancel");
  return json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

}  // namespace

void register_message_dialog_commands(webview::App& app) {
  app.add_command("plugin:dialog|message", {}, &message);
}

}  // namespace nv
