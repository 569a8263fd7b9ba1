/*
 * Builds the model, its Qt bridge and a plain parent window for a dialog test, and takes them down
 * again with the dependents first. A test changes the model, calls pump() until Qt, the executor
 * loop and the bridge have settled, then looks at the widgets. A folder request is parked in the
 * fixture until answerFolder() replies to it.
 */
#include "UiDialogFixture.hpp"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QPixmap>

namespace zelto::test {

void UiDialogFixture::SetUp() {
  std::filesystem::create_directories(dl());
  makeModel();
  facade = std::make_unique<AppModelQt>(*model);
  window = std::make_unique<QWidget>();
  window->resize(900, 600);
  window->show();
}

void UiDialogFixture::TearDown() {
  // Windows first (a sheet is the window's child), then the bridge, the model, the manager.
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  facade.reset();
  AppFixture::TearDown();
}

void UiDialogFixture::restart(const std::function<void()>& whileStopped) {
  // The bridge holds the model, so it goes first. The callback runs with no manager alive, and
  // makeModel() starts from whatever it left behind.
  facade.reset();
  model.reset();
  manager.reset();
  whileStopped();
  makeModel();
  facade = std::make_unique<AppModelQt>(*model);
}

void UiDialogFixture::pump() {
  for (int round = 0; round < 20; ++round) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    size_t ran = loop.runPending();
    facade->flushNow();
    QCoreApplication::processEvents();
    // At least three rounds run even when the loop is idle, and 20 is the cap for work that keeps
    // posting more.
    if (ran == 0 && round >= 2) return;
  }
}

ChooseFolder UiDialogFixture::chooseFolder() {
  return [this](const Url& current, std::function<void(const Url&)> receive) {
    ++foldersAsked;
    folderOpenedAt = current;
    pendingFolder_ = std::move(receive);
  };
}

void UiDialogFixture::answerFolder(const std::filesystem::path& folder) {
  ASSERT_TRUE(pendingFolder_) << "no folder dialog open";
  // Taken out before the call, so one request gets one answer and the receiver may open another
  // chooser.
  auto receive = std::exchange(pendingFolder_, {});
  receive(Url::fromFilePath(folder));
}

bool UiDialogFixture::drop(QWidget* target, QMimeData* data) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  // QApplication sends a drop to the widget that accepted the drag before it, so the enter event
  // must come first.
  QApplication::sendEvent(target, &enter);
  QDropEvent dropEvent(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &dropEvent);
  return dropEvent.isAccepted();
}

void UiDialogFixture::grab(QWidget* widget, const QString& name) {
  QByteArray dir = qgetenv("ZELTO_SCREENSHOTS");
  if (dir.isEmpty()) return;
  QDir().mkpath(QString::fromLocal8Bit(dir));
  widget->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name +
                      QStringLiteral(".png"));
}

}  // namespace zelto::test
