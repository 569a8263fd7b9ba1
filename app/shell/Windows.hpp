// The main window and the settings window; their content comes from the views.
#pragma once

#include <QMainWindow>
#include <QWidget>
#include <functional>

namespace zelto {

// Titled "Zelto", object name "main", 1100 by 680; owns the menu bar.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // The views' root (MainView), at least 820 by 480; replaces the previous content.
  void setCentralContent(QWidget* content);
  // Runs on every show: the delegate gets its model again and the model starts.
  void setOnShown(std::function<void()> fn) { onShown_ = std::move(fn); }
  // While quitting only the content is disabled; the menus keep their own rules.
  void setTerminating(bool terminating);
  // Shown, raised and activated.
  void bringForward();

 Q_SIGNALS:
  // View > "Hide Sidebar" / "Show Sidebar"; MainView::setSidebarVisible listens.
  void sidebarVisibilityRequested(bool visible);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<void()> onShown_;
};

// Titled "Settings"; its content is the views' SettingsView.
class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsWindow(QWidget* parent = nullptr);
  void setContent(QWidget* content);
  void bringForward();
};

// Stands in for a view that has not been built yet.
QWidget* makePlaceholder(const QString& text);

}  // namespace zelto
