// The add-links sheet: a window-modal dialog over the main window, one per request. Closing
// it clears the model's request when it still names this sheet; a request cleared elsewhere
// closes it.
#pragma once

#include <QDialog>

#include <QPointer>
#include <map>
#include <memory>
#include <string>
#include "views/ChooseFolder.hpp"

#include "services/AppTypes.hpp"
#include "services/LinkGrabberState.hpp"

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListView;
class QMimeData;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace zelto {

class AppModel;
class AppModelQt;
class ElidedLabel;
class LinksEditor;
class Stepper;

class LinkListModel;

class LinkGrabberView : public QDialog {
  Q_OBJECT
 public:
  // Deletes itself when closed; call open() to show it.
  LinkGrabberView(AppModelQt& facade, ChooseFolder chooseFolder, const LinkGrabberRequest& request,
                  QWidget* parent,
                  LinkGrabberState::WritableCheck writable = &LinkGrabberState::isWritableFolder);
  ~LinkGrabberView() override;

  const Uuid& requestId() const { return requestId_; }
  LinkGrabberState& state() { return *state_; }

  LinksEditor* editor() const { return editor_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* openTorrentButton() const { return openTorrent_; }
  QPushButton* addPausedButton() const { return addPaused_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* chooseButton() const { return choose_; }
  Stepper* connectionsStepper() const { return connections_; }
  QCheckBox* mirrorsToggle() const { return mirrors_; }
  QLineEdit* checksumField() const { return checksum_; }
  QLabel* countLabel() const { return count_; }
  QLabel* selectedLabel() const { return selectedCount_; }
  QLabel* placeholder() const { return placeholder_; }
  QLabel* checksumError() const { return checksumError_; }
  QLabel* errorLabel() const { return error_; }
  ElidedLabel* folderLabel() const { return folder_; }
  // Whether a row of the options form is shown: "Connections", the mirrors toggle, "SHA-256".
  bool isConnectionsRowShown() const;
  bool isMirrorsRowShown() const;
  bool isChecksumRowShown() const;
  // The detected links, one row each, in order.
  QListView* linkList() const { return list_; }
  LinkListModel* linkModel() const { return links_; }

  // Runs the sheet's add; closes it when the links were added.
  void add(bool start);

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void build();
  void buildHeader(QVBoxLayout* root);
  void buildEditor(QVBoxLayout* root);
  void buildDetectedList(QVBoxLayout* root);
  void buildOptions(QVBoxLayout* root);
  void buildMessages(QVBoxLayout* root);  // the red error lines and the divider
  void buildButtons(QVBoxLayout* root);
  void refresh();
  bool takeDrop(const QMimeData& data);
  void onDroppedText(const std::string& text);

  AppModelQt& facade_;
  AppModel& model_;
  ChooseFolder chooseFolder_;
  Uuid requestId_;
  std::unique_ptr<LinkGrabberState> state_;
  bool shown_ = false;

  LinksEditor* editor_ = nullptr;
  QLabel* count_ = nullptr;
  QLabel* selectedCount_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QStackedWidget* listArea_ = nullptr;  // the placeholder, or the list
  QListView* list_ = nullptr;
  LinkListModel* links_ = nullptr;
  QFormLayout* form_ = nullptr;
  ElidedLabel* folder_ = nullptr;
  QPushButton* choose_ = nullptr;
  Stepper* connections_ = nullptr;
  QCheckBox* mirrors_ = nullptr;
  QLineEdit* checksum_ = nullptr;
  QLabel* checksumError_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* openTorrent_ = nullptr;
  QPushButton* addPaused_ = nullptr;
  QPushButton* start_ = nullptr;
};

}  // namespace zelto
