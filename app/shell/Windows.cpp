/*
 * Builds the two top-level windows with a placeholder inside each, which the views' widgets later
 * replace. The main window passes each show on to a callback and carries its content's enabled
 * state from one content widget to the next.
 */
#include "shell/Windows.hpp"

#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

#include "views/ViewLabels.hpp"

namespace zelto {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("main");
  setWindowTitle(tr("Zelto"));
  resize(1100, 680);
  setCentralContent(makePlaceholder(tr("Zelto")));
}

void MainWindow::setCentralContent(QWidget* content) {
  content->setMinimumSize(820, 480);
  // Read before the swap deletes the old widget. Content that arrives after setTerminating(true)
  // therefore starts disabled as well.
  bool enabled = centralWidget() ? centralWidget()->isEnabled() : true;
  setCentralWidget(content);  // deletes the previous one
  content->setEnabled(enabled);
}

void MainWindow::setTerminating(bool terminating) {
  if (centralWidget()) centralWidget()->setEnabled(!terminating);
}

void MainWindow::bringForward() {
  // show() alone would leave a minimized window minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Runs after the base class has handled the event; without a callback nothing more happens.
  if (onShown_) onShown_();
}

SettingsWindow::SettingsWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("settings");
  setWindowTitle(tr("Settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  setContent(makePlaceholder(tr("Settings")));
  // A settings window closes as windows on Linux desktops do.
  for (const QKeySequence& keys :
       {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)}) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, &QWidget::close);
  }
}

void SettingsWindow::setContent(QWidget* content) {
  ViewLabels::replaceContent(layout(), content);
}

void SettingsWindow::bringForward() {
  show();
  raise();
  activateWindow();
}

QWidget* makePlaceholder(const QString& text) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName("placeholder");
  return label;
}

}  // namespace zelto
