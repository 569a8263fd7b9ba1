/*
 * Keeps boolean switches in an INI file through QSettings and answers reads from three layers. A
 * read takes the first hit among values whose write failed, the file and the registered fallbacks.
 * A write updates the file or, when that fails, the first layer, and then emits `changed` if a
 * read now gives another answer.
 */
#include "services/UserDefaults.hpp"

#include "base/Log.hpp"

namespace zelto {

namespace {
QString qkey(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}
}  // namespace

UserDefaults::UserDefaults(const std::filesystem::path& file, QObject* parent)
    : QObject(parent),
      file_(file),
      settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()),
                                            QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

void UserDefaults::registerDefaults(const std::map<std::string, bool>& values) {
  for (const auto& [k, v] : values) registered_[k] = v;
}

bool UserDefaults::boolValue(std::string_view key) const {
  if (auto u = unsaved_.find(key); u != unsaved_.end()) return u->second;
  const QVariant stored = settings_->value(qkey(key));
  if (stored.isValid()) return stored.toBool();
  if (auto r = registered_.find(key); r != registered_.end()) return r->second;
  return false;
}

void UserDefaults::setBool(std::string_view key, bool value) {
  // Read through all layers, so storing true over a registered true writes the file but emits
  // nothing.
  const bool before = boolValue(key);
  settings_->setValue(qkey(key), value);
  settings_->sync();
  if (settings_->status() != QSettings::NoError) {
    unsaved_[std::string(key)] = value;
    if (!warned_) {
      warned_ = true;
      Log::warn([&] { return "settings not saved: " + file_.string(); });
    }
  } else {
    unsaved_.erase(std::string(key));
  }
  if (boolValue(key) != before) Q_EMIT changed(qkey(key));
}

}  // namespace zelto
