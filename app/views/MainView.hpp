// The main window's content: the toolbar, then the split view of sidebar, list area and
// inspector, and everything that belongs to the window as a whole: the sheet, the removal
// confirmation and the alert (all opened with open(), never exec()), drops with their
// highlight, the launcher badge, selection pruning and the disable while quitting.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "base/Uuid.hpp"

#include <QDialog>
#include <QMessageBox>
class QLabel;
class QLineEdit;
class QSplitter;
class QStackedWidget;
class QToolBar;

namespace zelto {

class AnimationClock;
class AppModelQt;
class ClipboardBanner;
class DownloadCommands;
class MainToolbar;
class StatusBarView;
class DownloadTable;
class EmptyState;
class MotionPreference;
class RefreshPulse;
class SidebarView;
class UserDefaults;
struct LinkGrabberRequest;

class MainView : public QWidget {
  Q_OBJECT
 public:
  // Makes the add-links sheet for a request, parented to the main view; the view opens it.
  using SheetFactory = std::function<QDialog*(AppModelQt&, const LinkGrabberRequest&, QWidget*)>;
  enum Page { emptyPage, noResultsPage, tablePage };

  // The toolbar and the table's menu show the actions of `commands`.
  MainView(AppModelQt& bridge, RefreshPulse& pulse, DownloadCommands& commands,
           AnimationClock& clock, MotionPreference& motion, QWidget* parent = nullptr);
  ~MainView() override;

  // The sheet to present while `grabber` is set; a stub until the sheet view is plugged in.
  void setSheetFactory(SheetFactory factory) { sheetFactory_ = std::move(factory); }
  // For app.md's View menu.
  void setSidebarVisible(bool visible);
  // The inspector pane's content; a placeholder until one is set.
  void setInspector(QWidget* inspector);
  // Slots for the clipboard banner (above the content) and the status bar (below it).
  void setBanner(QWidget* banner);
  void setStatusBar(QWidget* statusBar);

  Page page() const;
  QToolBar* toolbar() const { return toolbar_; }
  MainToolbar* toolbarControls() const { return toolbarControls_; }
  ClipboardBanner* banner() const { return banner_; }
  StatusBarView* statusBar() const { return statusBar_; }
  QLineEdit* searchField() const { return search_; }
  QLabel* subtitle() const { return subtitle_; }
  SidebarView* sidebar() const { return sidebar_; }
  DownloadTable* table() const { return table_; }
  EmptyState* emptyState() const { return empty_; }
  EmptyState* noResults() const { return noResults_; }
  QSplitter* splitter() const { return splitter_; }
  QWidget* inspectorPane() const { return inspectorPane_; }
  QDialog* sheet() const { return sheet_; }
  QMessageBox* removalDialog() const { return removalBox_; }
  QMessageBox* alert() const { return alertBox_; }
  bool isDropHighlighted() const;

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  bool refusesDrops() const;
  void setHighlight(bool on);
  void choosePage();
  void updateSubtitle();
  void presentSheet();
  QMessageBox* makeMessageBox(const QString& name);
  static void closeBox(QMessageBox* box);
  void presentRemoval();
  void presentAlert();
  void pruneSelection();
  void updateBadge();
  void applyInspectorSetting();

  AppModelQt& bridge_;
  UserDefaults& defaults_;
  QToolBar* toolbar_;
  MainToolbar* toolbarControls_;
  ClipboardBanner* banner_;
  StatusBarView* statusBar_;
  QLabel* subtitle_;
  QLineEdit* search_;
  QSplitter* splitter_;
  SidebarView* sidebar_;
  QWidget* listArea_;
  QWidget* bannerSlot_;
  QStackedWidget* pages_;
  EmptyState* empty_;
  EmptyState* noResults_;
  DownloadTable* table_;
  QWidget* statusSlot_;
  QWidget* inspectorPane_;
  QWidget* overlay_;
  SheetFactory sheetFactory_;
  QPointer<QDialog> sheet_;
  std::optional<Uuid> sheetRequest_;
  QPointer<QMessageBox> removalBox_;
  QPointer<QMessageBox> alertBox_;
  bool shown_ = false;
};

// The stand-in sheet: the request's text and a close button.
QDialog* makeStubSheet(AppModelQt& bridge, const LinkGrabberRequest& request, QWidget* parent);

}  // namespace zelto
