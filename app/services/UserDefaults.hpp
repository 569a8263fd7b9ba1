// The user-interface switches, in one settings file under the configuration folder. The only
// owner of the file: a write elsewhere would be invisible to the live bindings on `changed`.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zelto {

class UserDefaults : public QObject {
  Q_OBJECT
 public:
  // Usually <configHome>/Zelto/Zelto.conf. Something other than a regular file there is moved
  // aside with a warn line, and the defaults hold.
  explicit UserDefaults(const std::filesystem::path& file, QObject* parent = nullptr);
  ~UserDefaults() override;
  static std::filesystem::path defaultFile(const std::filesystem::path& configHome) {
    return configHome / "Zelto" / "Zelto.conf";
  }
  const std::filesystem::path& file() const { return file_; }

  // Fallbacks held in memory only, never written; registering again replaces them.
  void registerDefaults(const std::map<std::string, bool>& values);
  // The stored value, else the registered one, else false.
  bool boolValue(std::string_view key) const;
  // Writes and syncs; `changed` when the value read changed. A failed write is logged once and
  // the value still holds for this run.
  void setBool(std::string_view key, bool value);

 Q_SIGNALS:
  void changed(const QString& key);

 private:
  std::filesystem::path file_;
  std::unique_ptr<QSettings> settings_;  // none: the file is unusable, values live in memory
  std::map<std::string, bool, std::less<>> registered_;
  std::map<std::string, bool, std::less<>> unsaved_;  // values whose write failed
  bool warned_ = false;
};

}  // namespace zelto
