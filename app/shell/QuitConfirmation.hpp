// "Quit Zelto?": application-modal, shown without a nested event loop, answered later.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include "services/AppDelegate.hpp"

namespace zelto {

class QuitConfirmation final : public Alert {
 public:
  ~QuitConfirmation() override;
  void confirmQuit(int64_t activeCount, std::function<void(bool quit)> answer) override;
  void closeConfirmation() override;

  // The open box, for tests; null when none.
  QMessageBox* box() const { return box_; }

 private:
  QPointer<QMessageBox> box_;
};

}  // namespace zelto
