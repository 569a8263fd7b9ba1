// test-link: zelto_app
// The sheet and the settings content where the application puts them: the main window presents
// the sheet for the model's request, and quitting disables the main view but not the sheet.
#include <gtest/gtest.h>

#include <QPushButton>

#include "UiDialogFixture.hpp"
#include "shell/ZeltoApp.hpp"
#include "views/LinkGrabberView.hpp"
#include "views/LinksEditor.hpp"
#include "views/MainView.hpp"
#include "views/SettingsView.hpp"

namespace zelto::test {
namespace {

class DialogsInTheApp : public UiDialogFixture {
 protected:
  void SetUp() override {
    UiDialogFixture::SetUp();
    app = std::make_unique<ZeltoApp>(*model, defaults);
    app->mainWindow().show();
    pump();
  }
  void TearDown() override {
    app.reset();
    UiDialogFixture::TearDown();
  }
  void settle() {
    pump();
    app->bridge().flushNow();
    pump();
  }
  std::unique_ptr<ZeltoApp> app;
};

TEST_F(DialogsInTheApp, TheMainWindowPresentsTheSheet) {
  model->showGrabber(std::string("https://h.test/a.iso"));
  settle();
  auto* sheet = app->mainWindow().findChild<LinkGrabberView*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->parentWidget(), &app->mainWindow());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->editor()->toPlainText(), "https://h.test/a.iso");

  model->setTerminating(true);
  settle();
  auto* main = app->mainWindow().findChild<MainView*>();
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->isEnabled());
  EXPECT_TRUE(sheet->editor()->isEnabled());
  EXPECT_TRUE(sheet->cancelButton()->isEnabled());
  EXPECT_FALSE(sheet->startButton()->isEnabled());

  QPointer<LinkGrabberView> gone(sheet);
  sheet->cancelButton()->click();
  settle();
  EXPECT_TRUE(gone.isNull());
  EXPECT_FALSE(model->grabber());
}

TEST_F(DialogsInTheApp, TheSettingsWindowHoldsTheSettings) {
  EXPECT_NE(app->settingsWindow().findChild<SettingsView*>(), nullptr);
}

}  // namespace
}  // namespace zelto::test
