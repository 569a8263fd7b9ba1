/*
 * Carries out the model's requests to the desktop through Qt and the session bus. Clipboard calls
 * and opening a file give their result at once, while revealing files and the dialogs return
 * immediately and finish in a signal handler later. What those handlers need is therefore captured
 * by value. Without a bus connection, revealing falls back to opening a folder and the badge sends
 * nothing.
 */
#include "shell/DesktopPorts.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace zelto {

namespace fs = std::filesystem;

QtPasteboard::QtPasteboard() {
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { ++changeCount_; });
}

// An empty clipboard and one whose content has no text form both give none.
std::optional<std::string> QtPasteboard::text() const {
  QString t = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  if (t.isEmpty()) return std::nullopt;
  return t.toStdString();
}

bool QtPasteboard::setText(const std::string& text) {
  QClipboard* c = QGuiApplication::clipboard();
  QString wanted = QString::fromStdString(text);
  // Cleared first, so that the comparison below cannot succeed merely because the clipboard
  // already held the same text.
  c->clear(QClipboard::Clipboard);
  c->setText(wanted, QClipboard::Clipboard);
  return c->text(QClipboard::Clipboard) == wanted;
}

DesktopWorkspace::DesktopWorkspace(QDBusConnection bus) : bus_(std::move(bus)) {}

// An error during the check counts as missing instead of throwing. True means that the desktop
// accepted the request, not that an application has shown the file.
bool DesktopWorkspace::open(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;  // a dangling link is missing too
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

void DesktopWorkspace::reveal(const std::vector<fs::path>& paths) {
  if (paths.empty()) return;
  QStringList uris;
  for (const auto& p : paths) {
    uris << QUrl::fromLocalFile(QString::fromStdString(p.string())).toString(QUrl::FullyEncoded);
  }
  fs::path first = paths.front();
  std::error_code ec;
  // The fallback can show one folder only: the first path itself if it is a directory, else its
  // parent. The other paths have no part in it.
  fs::path folder = fs::is_directory(first, ec) ? first : first.parent_path();
  auto fallback = [folder] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  };
  if (!bus_.isConnected()) return fallback();
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << uris << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
  // An error reply, which includes no answer within 5000 ms, opens the folder instead.
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [fallback](QDBusPendingCallWatcher* w) {
            if (w->isError()) fallback();
            w->deleteLater();
          });
}

LauncherBadge::LauncherBadge(QDBusConnection bus) : bus_(std::move(bus)) {}

// A count of 3 becomes (3, true); none and 0 both become (0, false), so going from one to the
// other sends nothing. The first call always passes the comparison, as last_ is still empty.
void LauncherBadge::set(std::optional<int64_t> count) {
  int64_t n = count.value_or(0);
  std::pair<int64_t, bool> pair{n, n > 0};
  if (last_ == pair) return;
  last_ = pair;
  if (!bus_.isConnected()) return;
  QDBusMessage signal =
      QDBusMessage::createSignal("/com/zelto/Zelto", "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap properties;
  // Converted to qint64, a type Qt's D-Bus marshalling knows; int64_t is a different type, long,
  // on 64-bit Linux.
  properties["count"] = QVariant::fromValue<qint64>(pair.first);
  properties["count-visible"] = pair.second;
  signal << QString("application://zelto.desktop") << properties;
  bus_.send(signal);
}

namespace {

// Window-modal on the active window (a sheet) when there is one, else parentless and modeless.
QFileDialog* makeDialog(const QString& title, const QString& accept, bool native) {
  QWidget* parent = QApplication::activeWindow();
  auto* d = new QFileDialog(parent, title);
  // The dialog deletes itself once closed, which also clears the QPointer that the chooser keeps.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setLabelText(QFileDialog::Accept, accept);
  d->setOption(QFileDialog::DontUseNativeDialog, !native);
  return d;
}

}  // namespace

TorrentFileChooser::~TorrentFileChooser() {
  if (dialog_) delete dialog_.data();
}

void TorrentFileChooser::chooseTorrents(const fs::path& start,
                                        std::function<void(std::vector<Url>)> onChosen) {
  // One dialog at a time: a second call destroys the open one, whose onChosen is then not called.
  if (dialog_) delete dialog_.data();
  QFileDialog* d = makeDialog(tr("Open Torrent File"), tr("Open"), native_);
  d->setFileMode(QFileDialog::ExistingFiles);
  if (!start.empty()) d->setDirectory(QString::fromStdString(start.string()));
  d->setNameFilter(tr("Torrent files (*.torrent *.TORRENT)"));
  // The raw d is valid here because the connection ends with the dialog. Cancelling emits no
  // accepted, so onChosen stays uncalled.
  connect(d, &QFileDialog::accepted, this, [d, onChosen = std::move(onChosen)] {
    std::vector<Url> urls;
    for (const QString& f : d->selectedFiles()) {
      urls.push_back(Url::fromFilePath(fs::path(f.toStdString())));
    }
    onChosen(std::move(urls));
  });
  dialog_ = d;
  d->open();
}

FolderChooser::~FolderChooser() {
  if (dialog_) delete dialog_.data();
}

// Works as chooseTorrents does, replacing a dialog that is still open and returning before the
// user has chosen.
void FolderChooser::choose(const fs::path& current, std::function<void(fs::path)> onChosen) {
  if (dialog_) delete dialog_.data();
  QFileDialog* d = makeDialog(tr("Choose Download Folder"), tr("Choose"), native_);
  d->setFileMode(QFileDialog::Directory);
  d->setOption(QFileDialog::ShowDirsOnly);
  d->setDirectory(QString::fromStdString(current.string()));
  connect(d, &QFileDialog::accepted, this, [d, onChosen = std::move(onChosen)] {
    QStringList files = d->selectedFiles();
    // first() needs a non-empty list, so an acceptance without a selection reports nothing.
    if (!files.isEmpty()) onChosen(fs::path(files.first().toStdString()));
  });
  dialog_ = d;
  d->open();
}

}  // namespace zelto
