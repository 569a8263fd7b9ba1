// The views' shared parts for one main window: the refresh pulse, the frame clock, the motion
// preference, and the main view installed as the window's content. The view goes first when
// the scene ends, since it reads the others.
#pragma once

#include <memory>

#include "bridge/RefreshPulse.hpp"
#include "components/AnimationClock.hpp"
#include "views/MainView.hpp"

namespace zelto {

class AppModelQt;
class DownloadCommands;
class MainWindow;

class MainScene {
 public:
  MainScene(AppModelQt& bridge, DownloadCommands& commands, MainWindow& window);
  ~MainScene();
  MainScene(const MainScene&) = delete;
  MainScene& operator=(const MainScene&) = delete;

  MainView& view() const { return *view_; }
  RefreshPulse& pulse() { return pulse_; }
  AnimationClock& frames() { return frames_; }
  MotionPreference& motion() { return motion_; }

 private:
  MainWindow& window_;
  RefreshPulse pulse_;
  AnimationClock frames_;
  MotionPreference motion_;
  QPointer<MainView> view_;
};

}  // namespace zelto
