// The settings window's content: "General" edits the manager's download settings and the three
// interface switches, each change applied and saved at once; "About" names the version and the
// program that takes links from a shell.
#pragma once

#include <QTabWidget>
#include <cstdint>
#include <optional>

#include "views/ChooseFolder.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zelto {

class AppModel;
class AppModelQt;
class ElidedLabel;
class Stepper;
class UserDefaults;

class SettingsView : public QTabWidget {
  Q_OBJECT
 public:
  SettingsView(AppModelQt& facade, UserDefaults& defaults, ChooseFolder chooseFolder,
               QWidget* parent = nullptr);
  ~SettingsView() override;

  ElidedLabel* folderLabel() const { return folder_; }
  QPushButton* chooseButton() const { return choose_; }
  QCheckBox* autoStartToggle() const { return autoStart_; }
  Stepper* simultaneousStepper() const { return simultaneous_; }
  Stepper* connectionsStepper() const { return connections_; }
  QLineEdit* uploadField() const { return upload_; }
  QCheckBox* seedToggle() const { return seed_; }
  QCheckBox* notifyToggle() const { return notify_; }
  QCheckBox* trayToggle() const { return tray_; }
  QCheckBox* clipboardToggle() const { return clipboard_; }
  QLabel* versionLabel() const { return version_; }
  QLabel* iconLabel() const { return icon_; }
  // Where the zelto program is, which hands links to the running Zelto from a shell.
  QLineEdit* toolPathField() const { return toolPath_; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  QWidget* buildGeneral();
  QWidget* buildAbout();
  void refresh();
  void refreshAbout();
  void commitUpload();

  AppModelQt& facade_;
  AppModel& model_;
  UserDefaults& defaults_;
  ChooseFolder chooseFolder_;

  ElidedLabel* folder_ = nullptr;
  QPushButton* choose_ = nullptr;
  QCheckBox* autoStart_ = nullptr;
  Stepper* simultaneous_ = nullptr;
  Stepper* connections_ = nullptr;
  QLineEdit* upload_ = nullptr;
  QCheckBox* seed_ = nullptr;
  QCheckBox* notify_ = nullptr;
  QCheckBox* tray_ = nullptr;
  QCheckBox* clipboard_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* version_ = nullptr;
  QLineEdit* toolPath_ = nullptr;
};

// The text a user typed into the upload field as a whole number: trimmed, read by the locale,
// else as plain digits; none for anything else.
std::optional<int64_t> parseUploadLimit(const QString& text);

}  // namespace zelto
