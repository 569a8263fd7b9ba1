#include "services/UserDefaults.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/Log.hpp"
#include "manager/StateFile.hpp"

namespace zelto {

namespace {

QString qkey(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// QSettings opens its file blocking: a FIFO in its place would hang the start for good. Only a
// regular file (through a link too) or none is used; anything else is moved aside, and when
// that fails the run keeps its settings in memory.
bool usable(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  auto moved = StateFile::moveAside(file, std::chrono::system_clock::now());
  if (moved.to) {
    Log::warn(
        [&] { return "settings file is not a regular file, moved to " + moved.to->string(); });
    return true;
  }
  Log::warn([&] { return "settings file is not a regular file, not used: " + file.string(); });
  return false;
}

}  // namespace

UserDefaults::UserDefaults(const std::filesystem::path& file, QObject* parent)
    : QObject(parent), file_(file) {
  if (usable(file)) {
    settings_ =
        std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat);
  }
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::registerDefaults(const std::map<std::string, bool>& values) {
  for (const auto& [k, v] : values) registered_[k] = v;
}

bool UserDefaults::boolValue(std::string_view key) const {
  if (auto u = unsaved_.find(key); u != unsaved_.end()) return u->second;
  const QVariant stored = settings_ ? settings_->value(qkey(key)) : QVariant();
  if (stored.isValid()) return stored.toBool();
  if (auto r = registered_.find(key); r != registered_.end()) return r->second;
  return false;
}

void UserDefaults::setBool(std::string_view key, bool value) {
  const bool before = boolValue(key);
  if (settings_) {
    settings_->setValue(qkey(key), value);
    settings_->sync();
  }
  if (!settings_ || settings_->status() != QSettings::NoError) {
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
