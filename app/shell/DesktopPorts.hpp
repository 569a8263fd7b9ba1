// The model's ports on the Linux desktop: the clipboard, the file manager and default
// applications, the launcher badge and the file dialogs.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <optional>

#include "services/Ports.hpp"

#include <QFileDialog>

namespace zelto {

// The general clipboard, never the X11 selection. The count moves on every change, Zelto's own
// copies included.
class QtPasteboard final : public QObject, public Pasteboard {
  Q_OBJECT
 public:
  QtPasteboard();
  int64_t changeCount() const override { return changeCount_; }
  std::optional<std::string> text() const override;
  bool setText(const std::string& text) override;

 private:
  int64_t changeCount_ = 0;
};

// Opening through the default application after an existence check; revealing through the
// file manager's FileManager1 service, else by opening the folder.
class DesktopWorkspace final : public QObject, public Workspace {
  Q_OBJECT
 public:
  explicit DesktopWorkspace(QDBusConnection bus = QDBusConnection::sessionBus());
  bool open(const std::filesystem::path& path) override;
  void reveal(const std::vector<std::filesystem::path>& paths) override;

 private:
  QDBusConnection bus_;
};

// com.canonical.Unity.LauncherEntry: the count of active downloads on the launcher icon.
class LauncherBadge final : public Badge {
 public:
  explicit LauncherBadge(QDBusConnection bus = QDBusConnection::sessionBus());
  void set(std::optional<int64_t> count) override;

 private:
  QDBusConnection bus_;
  std::optional<std::pair<int64_t, bool>> last_;  // the (count, visible) pair last sent
};

// The torrent file dialog: window-modal on the active window when there is one.
class TorrentFileChooser final : public QObject, public FileChooser {
  Q_OBJECT
 public:
  ~TorrentFileChooser() override;
  void chooseTorrents(const std::filesystem::path& start,
                      std::function<void(std::vector<Url>)> onChosen) override;
  QFileDialog* dialog() const { return dialog_; }
  // Qt's own dialog instead of the desktop's, so that tests can drive it.
  void setNativeDialogs(bool native) { native_ = native; }

 private:
  QPointer<QFileDialog> dialog_;
  bool native_ = true;
};

// Folder dialogs for the views: "Choose Download Folder", starting at current.
class FolderChooser : public QObject {
  Q_OBJECT
 public:
  ~FolderChooser() override;
  void choose(const std::filesystem::path& current,
              std::function<void(std::filesystem::path)> onChosen);
  QFileDialog* dialog() const { return dialog_; }
  void setNativeDialogs(bool native) { native_ = native; }

 private:
  QPointer<QFileDialog> dialog_;
  bool native_ = true;
};

}  // namespace zelto
