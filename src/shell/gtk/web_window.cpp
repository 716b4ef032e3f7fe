/*
 * Builds the GTK window around a WebKit view of the program's local page and ties the page's
 * script to the bridge. A message goes from on_script_message to m_bridge, and the answer is
 * posted to the main loop, where deliver_reply hands it to the page. Folder choices cross threads
 * in a similar way: an idle callback shows the dialog and a promise carries the result back to the
 * waiting thread. Replies and dialogs therefore need the loop that run() starts. Navigation stays
 * within the page's own origin.
 */
#include "shell/gtk/web_window.hpp"

#include <future>
#include <string_view>

#include "bridge_scripts.hpp"
#include "shell/origin.hpp"

namespace mirelune {

namespace {

// Carries one call from on_script_message to deliver_reply. It holds a reference on both the reply
// and the context, so they outlast the signal handler; answer is filled in when the bridge
// responds.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  BridgeReply answer;
};

// On the main thread: hands the answer to the page and releases what the call held.
gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  if (pending->answer.ok) {
    JSCValue* value = jsc_value_new_string(pending->context, pending->answer.text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, pending->answer.text.c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  // Removing the source is essential: a second run would use the deleted call.
  return G_SOURCE_REMOVE;
}

// Other schemes, such as file: or mailto:, are never handed to the system browser.
bool is_web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// One dialog request: choose_folder creates it and waits on its future, on_folder_response fulfils
// the promise and frees it.
struct FolderJob {
  GtkWindow* parent;
  std::promise<std::optional<std::string>> result;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<FolderJob*>(data);
  std::optional<std::string> chosen;
  // Cancelling or closing the dialog leaves chosen empty, as does a choice without a local file
  // name.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  // The waiting thread holds only the future, whose shared state survives the job, so the job can
  // be deleted right away.
  job->result.set_value(std::move(chosen));
  delete job;
  g_object_unref(dialog);
}

gboolean open_folder_dialog(gpointer data) {
  auto* job = static_cast<FolderJob*>(data);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Kies een map", job->parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Kiezen", "_Annuleren");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), job);
  // Returns at once, so the main loop keeps serving the page while the dialog is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> GtkFolderChooser::choose_folder() {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Never expected (calls run on bridge threads), but waiting here would freeze the loop.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Kies een map", m_parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Kiezen", "_Annuleren");
    std::optional<std::string> chosen;
    // This call turns the main loop itself until the dialog closes, so the answer can be awaited
    // here.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = name;
        g_free(name);
      }
    }
    g_object_unref(dialog);
    return chosen;
  }
  auto* job = new FolderJob{m_parent, {}};
  // The future is taken before the job is posted, because the main thread may fulfil and delete
  // the job before this one continues.
  auto answer = job->result.get_future();
  g_idle_add_full(G_PRIORITY_DEFAULT, open_folder_dialog, job, nullptr);
  return answer.get();
}

// The bridge is built from m_options, since options has been moved from by then; m_options must
// stay declared ahead of m_bridge.
WebWindow::WebWindow(WebWindowOptions options)
    : m_options(std::move(options)), m_bridge(m_options.call, m_options.port) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // WebKit's patterns carry no port; the exact origin is checked again on every message.
  const char* allow[] = {"http://127.0.0.1/*", nullptr};
  // Injection at document start puts the bridge in place before the page's own scripts run;
  // embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(kWindowBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the name is registered, so no message can arrive without a listener.
  g_signal_connect(content, "script-message-with-reply-received::mirelune",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "mirelune",
                                                                         nullptr);

  // Ephemeral: the page keeps nothing on disk; the program's own files hold all state.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The content manager can be set only at construction, hence g_object_new. The view keeps its
  // own references, so the local ones are released below.
  m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);

  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m_window), "Mirelune");
  // The window opens maximized, so 1200 by 820 is what it returns to when restored; 900 by 680 is
  // the smallest it can be made.
  gtk_window_set_default_size(GTK_WINDOW(m_window), 1200, 820);
  gtk_widget_set_size_request(m_window, 900, 680);
  if (!m_options.icon_path.empty() && g_file_test(m_options.icon_path.c_str(), G_FILE_TEST_EXISTS))
    gtk_window_set_icon_from_file(GTK_WINDOW(m_window), m_options.icon_path.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  // Closing the window ends gtk_main, which lets run() return.
  g_signal_connect(m_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_maximize(GTK_WINDOW(m_window));

  m_chooser = std::make_shared<GtkFolderChooser>(GTK_WINDOW(m_window));
  // Loading comes last, so the first navigation already passes through the handlers connected
  // above.
  webkit_web_view_load_uri(m_view, page_address(m_options.port).c_str());
}

void WebWindow::run() {
  gtk_widget_show_all(m_window);
  gtk_main();
}

// Posting to the main loop makes this callable from another thread; the window must still exist
// when the callback runs.
void WebWindow::present() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer window) -> gboolean {
        gtk_window_present(GTK_WINDOW(window));
        return G_SOURCE_REMOVE;
      },
      m_window, nullptr);
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // The address comes from the view and not from the message, so the page cannot state its own
  // origin. Without one the bridge gets an empty string.
  const char* uri = webkit_web_view_get_uri(window->m_view);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  // The callback must run exactly once for each call: deliver_reply frees pending, so a second
  // answer would touch freed memory and a missing one would leak it.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                   {}};
  window->m_bridge.handle(uri ? uri : "", message, [pending](BridgeReply answer) {
    pending->answer = std::move(answer);
    // Replies go out on the main thread only, whichever thread answered.
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_reply, pending, nullptr);
  });
  // TRUE tells WebKit that the reply is taken care of, even when it comes later.
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  // Response decisions are left to WebKit's default; the types that remain are navigations and new
  // windows, which the cast below relies on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* window = static_cast<WebWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  // A new-window request fails this test even for the page's own address, so a clicked link of
  // that sort goes to the system browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      is_page_origin(uri, window->m_options.port)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // A link the user followed goes to the system browser; a script alone opens nothing.
  if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action))
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
  return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // WebKit also reports a finished load after a failed one and after a reload, so the callback may
  // run more than once.
  if (event == WEBKIT_LOAD_FINISHED && window->m_on_loaded) window->m_on_loaded();
}

}  // namespace mirelune
