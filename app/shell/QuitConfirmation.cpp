/*
 * Shows the quit question as a message box and hands the choice to a callback when the box
 * finishes. One box is kept at a time: asking again, or destroying this object, closes the earlier
 * one without calling its callback.
 */
#include "shell/QuitConfirmation.hpp"

#include <QPushButton>

namespace zelto {

QuitConfirmation::~QuitConfirmation() {
  closeConfirmation();
}

void QuitConfirmation::confirmQuit(int64_t activeCount, std::function<void(bool)> answer) {
  closeConfirmation();
  auto* box =
      new QMessageBox(QMessageBox::Warning, QObject::tr("Zelto"), QObject::tr("Quit Zelto?"));
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(
      QObject::tr("%n downloads are in progress. They will resume next time you open Zelto.",
                  nullptr, static_cast<int>(activeCount)));
  QPushButton* quit = box->addButton(QObject::tr("Quit"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(quit);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() would make it window-modal and exec() would nest a loop.
  box->setWindowModality(Qt::ApplicationModal);
  QObject::connect(box, &QMessageBox::finished, box, [box, quit, answer = std::move(answer)] {
    answer(box->clickedButton() == quit);
  });
  box_ = box;
  box->show();
  box->raise();
  box->activateWindow();
}

void QuitConfirmation::closeConfirmation() {
  if (!box_) return;
  QMessageBox* box = box_;
  box_ = nullptr;
  // Signals are cut before hiding, so that closing from here cannot reach the callback. Deletion
  // waits for the event loop, as the call may come from one of the box's own handlers.
  box->disconnect();
  box->hide();
  box->deleteLater();
}

}  // namespace zelto
