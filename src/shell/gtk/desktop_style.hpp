#pragma once
// Follows the desktop's light or dark preference, so that the page's own dark colours
// (prefers-color-scheme) show in the window as they do in a browser. WebKitGTK derives that
// media query from GTK's dark-theme setting, which nothing sets for a plain GTK 3 program.
// Main thread only.
#include <gio/gio.h>

namespace mirelune {

class DesktopStyle {
 public:
  // Reads the preference now and follows its changes for as long as the object lives.
  DesktopStyle();
  ~DesktopStyle();
  DesktopStyle(const DesktopStyle&) = delete;
  DesktopStyle& operator=(const DesktopStyle&) = delete;

 private:
  static void on_portal_changed(GDBusConnection*, const char*, const char*, const char*,
                                const char*, GVariant* parameters, gpointer self);
  static void on_gsettings_changed(GSettings*, const char*, gpointer self);
  void apply();

  GDBusConnection* m_bus = nullptr;
  guint m_portal_subscription = 0;
  bool m_portal_answers = false;
  GSettings* m_interface = nullptr;
};

}  // namespace mirelune
