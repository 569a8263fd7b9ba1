// GNOME's animation switch (org.gnome.desktop.interface enable-animations) through GSettings,
// for sessions where no settings portal serves it. Nothing when the schema is not installed.
// Changes arrive through GLib's main context, which Qt's event loop runs.
#pragma once

#include <functional>
#include <optional>

namespace zelto {

class GnomeAnimations {
 public:
  explicit GnomeAnimations(std::function<void(bool enabled)> onChange);
  ~GnomeAnimations();
  GnomeAnimations(const GnomeAnimations&) = delete;
  GnomeAnimations& operator=(const GnomeAnimations&) = delete;

  // None without the schema.
  std::optional<bool> enabled() const;

 private:
  static void changed(void* settings, const char* key, void* self);
  void* settings_ = nullptr;  // GSettings*; kept out of this header, whose readers use Qt
  std::function<void(bool)> onChange_;
};

}  // namespace zelto
