// No Qt here: GLib's headers name struct members "signals", which Qt defines as a keyword.
#include "shell/GnomeAnimations.hpp"

#include <gio/gio.h>

namespace zelto {

namespace {

constexpr const char* schemaId = "org.gnome.desktop.interface";
constexpr const char* key = "enable-animations";

}  // namespace

GnomeAnimations::GnomeAnimations(std::function<void(bool enabled)> onChange)
    : onChange_(std::move(onChange)) {
  // g_settings_new() aborts the process for a schema that is not installed: look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, schemaId, TRUE) : nullptr;
  if (!schema) return;
  if (g_settings_schema_has_key(schema, key)) {
    auto* settings = g_settings_new_full(schema, nullptr, nullptr);
    settings_ = settings;
    g_signal_connect(settings, "changed::enable-animations", G_CALLBACK(&GnomeAnimations::changed),
                     this);
  }
  g_settings_schema_unref(schema);
}

GnomeAnimations::~GnomeAnimations() {
  if (!settings_) return;
  g_signal_handlers_disconnect_by_data(settings_, this);
  g_object_unref(settings_);
}

std::optional<bool> GnomeAnimations::enabled() const {
  if (!settings_) return std::nullopt;
  return g_settings_get_boolean(static_cast<GSettings*>(settings_), key) != FALSE;
}

void GnomeAnimations::changed(void*, const char*, void* self) {
  auto* me = static_cast<GnomeAnimations*>(self);
  if (auto on = me->enabled(); on && me->onChange_) me->onChange_(*on);
}

}  // namespace zelto
