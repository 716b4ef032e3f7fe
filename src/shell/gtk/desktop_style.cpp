/*
 * Carries the desktop's light or dark preference into GTK's dark-theme setting, at construction
 * and again on each change signal. Two sources feed it: the settings portal on the session bus,
 * and GNOME's GSettings key, which counts only while m_portal_answers is false. apply() sets that
 * flag, and the GSettings handler consults it later. Portal changes are applied straight from the
 * signal's value, GSettings changes by reading the key again.
 */
#include "shell/gtk/desktop_style.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <optional>

namespace mirelune {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// The portal's value: 1 prefers dark, 2 prefers light, 0 says nothing.
std::optional<bool> dark_from_portal_value(GVariant* value) {
  // Takes a reference of its own, so the loop can release v at each step while the caller's value
  // stays valid.
  GVariant* v = g_variant_ref(value);
  // Read answers the value boxed in one or two variants.
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  // Stays empty for 0, for an unknown number and for another type, and set_dark then changes
  // nothing.
  std::optional<bool> dark;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  g_variant_unref(v);
  return dark;
}

// `answers` tells a portal that replied without a preference from one that did not reply; only the
// second lets GSettings decide.
std::optional<bool> read_portal(GDBusConnection* bus, bool& answers) {
  answers = false;
  if (!bus) return std::nullopt;
  // Blocks the calling thread for at most 1000 ms; an error, a timeout or a reply of another type
  // gives null.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kSettings, "Read",
                                                g_variant_new("(ss)", kAppearance, "color-scheme"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
                                                nullptr, nullptr);
  if (!reply) return std::nullopt;
  answers = true;
  GVariant* value = g_variant_get_child_value(reply, 0);
  const auto dark = dark_from_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return dark;
}

// GNOME's own setting, for desktops without the portal (and the test's key file).
GSettings* interface_settings() {
  // GLib aborts the program on a schema that is not installed or a key it lacks, so both are
  // looked up before g_settings_new.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return nullptr;
  const bool has = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  return has ? g_settings_new(kInterfaceSchema) : nullptr;
}

std::optional<bool> read_gsettings(GSettings* settings) {
  if (!settings) return std::nullopt;
  gchar* scheme = g_settings_get_string(settings, "color-scheme");
  std::optional<bool> dark;
  if (std::strcmp(scheme, "prefer-dark") == 0) dark = true;
  if (std::strcmp(scheme, "prefer-light") == 0) dark = false;
  g_free(scheme);
  return dark;
}

void set_dark(std::optional<bool> dark) {
  // Without a stated preference the user's GTK configuration stands as it is.
  if (!dark) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               *dark ? TRUE : FALSE, nullptr);
}

}  // namespace

DesktopStyle::DesktopStyle() {
  m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (m_bus) {
    // The appearance namespace is matched against the signal's first argument, so changes in other
    // namespaces never reach the handler.
    m_portal_subscription = g_dbus_connection_signal_subscribe(
        m_bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
  }
  m_interface = interface_settings();
  if (m_interface)
    g_signal_connect(m_interface, "changed::color-scheme", G_CALLBACK(on_gsettings_changed), this);
  // Read after subscribing, so a change made in between is not missed.
  apply();
}

DesktopStyle::~DesktopStyle() {
  if (m_interface) g_object_unref(m_interface);
  if (m_bus) {
    // The session connection is shared and may outlive this object, so the handler that points
    // here has to go first.
    if (m_portal_subscription) g_dbus_connection_signal_unsubscribe(m_bus, m_portal_subscription);
    g_object_unref(m_bus);
  }
}

void DesktopStyle::apply() {
  // The portal speaks for the desktop where it runs; GNOME's setting where it does not.
  auto dark = read_portal(m_bus, m_portal_answers);
  if (!m_portal_answers) dark = read_gsettings(m_interface);
  set_dark(dark);
}

void DesktopStyle::on_portal_changed(GDBusConnection*, const char*, const char*, const char*,
                                     const char*, GVariant* parameters, gpointer) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from parameters and must not be freed; value comes with a
  // reference, released below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(key, "color-scheme") == 0) set_dark(dark_from_portal_value(value));
  g_variant_unref(value);
}

void DesktopStyle::on_gsettings_changed(GSettings*, const char*, gpointer self) {
  auto* style = static_cast<DesktopStyle*>(self);
  if (!style->m_portal_answers) set_dark(read_gsettings(style->m_interface));
}

}  // namespace mirelune
