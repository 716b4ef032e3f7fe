#pragma once
// The native window: GTK 3 with a WebKitGTK web view showing the page, and the bridge carried by
// a script-message handler with reply. Everything here runs on the GTK main thread unless said.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/bridge_dispatch.hpp"
#include "shell/folder_chooser.hpp"
#include "shell/gtk/desktop_style.hpp"

namespace mirelune {

// GtkFileChooserNative, select-folder, no start folder. choose_folder() is called on a bridge
// thread: the dialog runs on the main thread while that thread waits for the answer.
class GtkFolderChooser : public FolderChooser {
 public:
  explicit GtkFolderChooser(GtkWindow* parent) : m_parent(parent) {}
  std::optional<std::string> choose_folder() override;

 private:
  GtkWindow* m_parent;  // may be null (browser mode)
};

struct WebWindowOptions {
  int port = 0;           // the page server's port
  CallFn call;            // the bridge object's entry
  std::string icon_path;  // window icon; ignored when missing
};

class WebWindow {
 public:
  // Creates the window (maximised) and starts loading the page; needs gtk_init first.
  explicit WebWindow(WebWindowOptions options);
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  std::shared_ptr<FolderChooser> folder_chooser() const { return m_chooser; }
  // Called after every finished page load; must return at once.
  void on_page_loaded(std::function<void()> hook) { m_on_loaded = std::move(hook); }
  // Runs the GTK main loop; returns when the window has been closed.
  void run();
  // Brings the window to the front; any thread.
  void present();

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  WebWindowOptions m_options;
  DesktopStyle m_style;
  WindowBridge m_bridge;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  std::shared_ptr<FolderChooser> m_chooser;
  std::function<void()> m_on_loaded;
};

}  // namespace mirelune
