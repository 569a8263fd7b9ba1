/*
 * Builds the main view on the shared pulse, clock and motion preference, makes it the window's
 * content, then gives it an inspector that uses the same objects.
 */
#include "shell/MainScene.hpp"

#include "bridge/AppModelQt.hpp"
#include "services/AppModel.hpp"
#include "shell/Windows.hpp"
#include "views/InspectorView.hpp"

namespace zelto {

MainScene::MainScene(AppModelQt& bridge, DownloadCommands& commands, MainWindow& window)
    : window_(window), pulse_(bridge), frames_([clock = &bridge.model().ports().clock] {
        return clock->wallNow().sinceReferenceDate;
      }) {
  view_ = new MainView(bridge, pulse_, commands, frames_, motion_);
  window.setCentralContent(view_);
  view_->setInspector(new InspectorView(bridge, pulse_, frames_, motion_));
  QObject::connect(&window, &MainWindow::sidebarVisibilityRequested, view_,
                   &MainView::setSidebarVisible);
}

MainScene::~MainScene() {
  // QPointer does not own the view; if it was already destroyed elsewhere, this deletes null.
  delete view_.data();
}

}  // namespace zelto
