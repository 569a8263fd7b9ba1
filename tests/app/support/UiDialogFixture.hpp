// The dialogs' fixture: the real manager (scripted runners, virtual-time loop), the real model
// and its Qt bridge, the port fakes, a stand-in main window, and a folder chooser the test
// answers itself.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AppFixture.hpp"
#include "bridge/AppModelQt.hpp"
#include "views/ChooseFolder.hpp"

class QMimeData;

namespace zelto::test {

class UiDialogFixture : public AppFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Ends the bridge, model and manager, runs `whileStopped` (to write a state file, say), then
  // starts them again on the same folders.
  void restart(const std::function<void()>& whileStopped);

  // Qt's events (deferred deletes included), the loop's posts and the bridge's flush, until
  // none of them has anything left.
  void pump();

  // The chooser seam: records where it opened; the test then answers or leaves it (a cancel).
  ChooseFolder chooseFolder();
  void answerFolder(const std::filesystem::path& folder);
  int foldersAsked = 0;
  std::optional<Url> folderOpenedAt;

  // Delivers a drop of this data to the widget, as the window system would.
  static bool drop(QWidget* target, QMimeData* data);

  // Writes the widget's picture to $ZELTO_SCREENSHOTS/<name>.png when that is set.
  static void grab(QWidget* widget, const QString& name);

  std::unique_ptr<QWidget> window;  // the main window the sheet sits on
  std::unique_ptr<AppModelQt> facade;

 private:
  std::function<void(const Url&)> pendingFolder_;
};

}  // namespace zelto::test
