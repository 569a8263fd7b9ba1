/*
 * Shows the settings window with its General and About tabs and writes edits straight through,
 * with no apply step. Controls write either to the download manager, to the model or to the user
 * defaults, and change signals from the facade and the defaults lead back to refresh(), which
 * reloads the controls from the stored values. Loading must not look like an edit, so refresh()
 * blocks the check boxes' signals while it sets them. The upload field is the exception to instant
 * writing: its text waits for commitUpload(). The About tab is filled by refreshAbout(), at
 * construction and again on each show.
 */
#include "views/SettingsView.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "bridge/AppModelQt.hpp"
#include "components/ElidedLabel.hpp"
#include "components/Icons.hpp"
#include "components/PaletteFollow.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"
#include "services/AppSettings.hpp"
#include "services/UserDefaults.hpp"
#include "views/ViewLabels.hpp"

// The bundled icon sits in this static library; naming its resource links it in.
static void initAppResources() {
  // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this function stands outside
  // zelto.
  Q_INIT_RESOURCE(app);
}

namespace zelto {

using ViewLabels::columnLayout;

namespace {

// Upper ends of the two steppers, whose lower end is 1. They describe the controls, not the stored
// values, which refresh() passes on without clamping.
constexpr int64_t maxSimultaneous = 10;
constexpr int64_t maxConnections = 64;

QLabel* footer(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setFont(Theme::font(FontRole::caption));
  tintText(l, ColorRole::secondary);
  return l;
}

// Returns the box and points form at its new layout. buildGeneral() passes the same variable for
// each section, so rows added afterwards land in the latest one. The caller still has to put the
// box into a layout.
QGroupBox* section(const QString& title, QFormLayout*& form, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  form = new QFormLayout(box);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form->setContentsMargins(10, 4, 10, 6);
  form->setVerticalSpacing(4);
  return box;
}

// A file URL is shown as a plain path; a URL that has no file path falls back to its full text.
QString folderText(const Url& folder) {
  if (auto p = folder.filePath()) return QString::fromStdString(p->string());
  return QString::fromStdString(folder.text());
}

}  // namespace

// Reads the number by the user's locale first, so "1,024" gives 1024 under English settings, and
// then by the C locale. Text that neither accepts, such as an empty field, "12 KB" or a number
// beyond 64 bits, gives nullopt. A negative number is returned as it is.
std::optional<int64_t> parseUploadLimit(const QString& text) {
  QString t = text.trimmed();
  bool ok = false;
  qlonglong v = QLocale().toLongLong(t, &ok);
  if (!ok) v = t.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(v);
}

SettingsView::SettingsView(AppModelQt& facade, UserDefaults& defaults, ChooseFolder chooseFolder,
                           QWidget* parent)
    : QTabWidget(parent),
      facade_(facade),
      model_(facade.model()),
      defaults_(defaults),
      chooseFolder_(std::move(chooseFolder)) {
  setFixedSize(520, 440);
  // Both tabs must exist before the palette callback below, which sets their icons by index, and
  // before refresh(), which uses the controls that buildGeneral() creates.
  addTab(buildGeneral(), tr("General"));
  addTab(buildAbout(), tr("About"));
  followPalette(this, [this] {
    const QColor ink = Theme::color(ColorRole::secondary);
    setTabIcon(0, Icons::icon(QStringLiteral("gearshape"), ink));
    setTabIcon(1, Icons::icon(QStringLiteral("info.circle"), ink));
  });
  connect(&facade_, &AppModelQt::settingChanged, this, [this] { refresh(); });
  connect(&facade_, &AppModelQt::isTerminatingChanged, this, [this] { refresh(); });
  connect(&defaults_, &UserDefaults::changed, this, [this] { refresh(); });
  refresh();
  refreshAbout();
}

// The children are deleted by the base class after this body, so upload_ is still valid here.
SettingsView::~SettingsView() {
  // The field loses its focus while the children are destroyed; its editingFinished would then
  // reach a half-destroyed view.
  upload_->disconnect(this);
}

QWidget* SettingsView::buildGeneral() {
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget(scroll);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(14, 6, 14, 6);
  v->setSpacing(6);

  QFormLayout* form = nullptr;
  v->addWidget(section(tr("Downloads"), form, page));
  auto* folderRow = new QHBoxLayout;
  folder_ = new ElidedLabel(page);
  folderRow->addWidget(folder_, 1);
  choose_ = new QPushButton(tr("Choose..."), page);
  // In a dialog, Enter would otherwise press this button, for example when the user confirms the
  // upload limit.
  choose_->setAutoDefault(false);
  folderRow->addWidget(choose_);
  form->addRow(tr("Download folder"), folderRow);
  connect(choose_, &QPushButton::clicked, this, [this] {
    // The chooser may answer after the view is gone. The guarded pointer is then null and the
    // answer is dropped.
    QPointer<SettingsView> self(this);
    chooseFolder_(model_.manager().defaultDirectory(), [self](const Url& chosen) {
      if (self) self->model_.manager().setDefaultDirectory(chosen);
    });
  });
  autoStart_ = new QCheckBox(tr("Start queued downloads on launch"), page);
  form->addRow(autoStart_);
  // toggled also fires when code changes the box, not just on a click, so refresh() has to block
  // it.
  connect(autoStart_, &QCheckBox::toggled, this,
          [this](bool on) { model_.manager().setAutoStart(on); });
  // Adds a stepper row to the current form and ties it to one setter of the manager. The helper
  // captures by reference because it is used only during this build; the connected slot outlives
  // it and so captures the member pointer by value.
  auto stepper = [&](int64_t maximum, const QString& label, std::function<QString(int64_t)> caption,
                     void (DownloadManager::*set)(int64_t)) {
    auto* s = new Stepper(1, maximum, page);
    s->setCaption(std::move(caption));
    s->setAccessibleLabel(label);
    form->addRow(s);
    connect(s, &Stepper::valueChanged, this, [this, set](qint64 n) { (model_.manager().*set)(n); });
    return s;
  };
  simultaneous_ = stepper(
      maxSimultaneous, tr("Simultaneous downloads"),
      [](int64_t n) { return tr("Simultaneous downloads: %1").arg(n); },
      &DownloadManager::setMaxConcurrentDownloads);
  connections_ = stepper(
      maxConnections, tr("Connections per download"),
      [](int64_t n) { return tr("Connections per download: %1").arg(n); },
      &DownloadManager::setConnectionsPerDownload);

  v->addWidget(section(tr("Torrents"), form, page));
  auto* uploadRow = new QHBoxLayout;
  uploadRow->setSpacing(6);
  upload_ = new QLineEdit(page);
  upload_->setFixedWidth(80);
  upload_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  upload_->setAccessibleName(tr("Torrent upload limit in KB/s"));
  uploadRow->addWidget(upload_);
  auto* unit = new QLabel(tr("KB/s"), page);
  tintText(unit, ColorRole::secondary);
  uploadRow->addWidget(unit);
  uploadRow->addStretch(1);
  form->addRow(tr("Upload limit"), uploadRow);
  // Fires on Enter and on loss of focus, not on each keystroke, so a half-typed number is not
  // stored.
  connect(upload_, &QLineEdit::editingFinished, this, [this] { commitUpload(); });
  seed_ = new QCheckBox(tr("Keep seeding after download"), page);
  form->addRow(seed_);
  connect(seed_, &QCheckBox::toggled, this,
          [this](bool on) { model_.manager().setTorrentSeedAfterComplete(on); });
  v->addWidget(footer(tr("0 never uploads. A small limit keeps downloads fast while giving peers "
                         "a little back. Changes apply to torrents started after the change."),
                      page));

  v->addWidget(section(tr("Integration"), form, page));
  // Adds a check box whose state goes to the user defaults under key. The slot keeps a
  // string_view, which does not own its characters, so the key text must live as long as the box.
  auto toggle = [&](const QString& text, std::string_view key) {
    auto* box = new QCheckBox(text, page);
    form->addRow(box);
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) { defaults_.setBool(key, on); });
    return box;
  };
  notify_ = toggle(tr("Notify when downloads finish"), AppSettings::notifyOnFinish);
  tray_ = toggle(tr("Show in system tray"), AppSettings::showMenuBar);
  clipboard_ = toggle(tr("Watch clipboard for links"), AppSettings::watchClipboard);
  v->addWidget(footer(tr("Copied links are offered for review. Downloads never start "
                         "automatically from the clipboard."),
                      page));
  v->addStretch(1);
  // The page gets its layout and content before it is handed over, since a scroll area does not
  // show a widget whose layout is added later. The scroll area then owns the page.
  scroll->setWidget(page);
  return scroll;
}

// Leaves the icon and the version label empty; refreshAbout() fills them.
QWidget* SettingsView::buildAbout() {
  auto* page = new QWidget(this);
  auto* v = columnLayout(page, 30, 12);
  v->addStretch(1);
  icon_ = new QLabel(page);
  icon_->setFixedSize(96, 96);
  icon_->setAccessibleName(tr("Zelto app icon"));
  v->addWidget(icon_, 0, Qt::AlignHCenter);
  auto* name = new QLabel(tr("Zelto"), page);
  QFont nf = Theme::font(FontRole::title);
  nf.setWeight(QFont::DemiBold);
  name->setFont(nf);
  v->addWidget(name, 0, Qt::AlignHCenter);
  version_ = new QLabel(page);
  version_->setTextFormat(Qt::PlainText);
  version_->setFont(Theme::font(FontRole::callout));
  tintText(version_, ColorRole::secondary);
  v->addWidget(version_, 0, Qt::AlignHCenter);
  auto* description = new QLabel(tr("Fast, segmented downloads with parallel connections."), page);
  description->setWordWrap(true);
  description->setAlignment(Qt::AlignHCenter);
  v->addWidget(description);
  auto* divider = new QFrame(page);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  // Spacing around the line is cut to 4 whatever the layout uses. With a layout spacing of 12,
  // this adds -8, and 12 - 8 leaves 4.
  v->addSpacing(4 - v->spacing());
  v->addWidget(divider);
  v->addSpacing(4 - v->spacing());
  auto* toolCaption = footer(tr("The command line tool is included at"), page);
  toolCaption->setWordWrap(false);
  v->addWidget(toolCaption, 0, Qt::AlignHCenter);
  // The program itself: given links, it hands them to the running Zelto and exits. A field that
  // reads like text: selectable, and a long path scrolls instead of widening the window.
  toolPath_ = new QLineEdit(QCoreApplication::applicationFilePath(), page);
  toolPath_->setReadOnly(true);
  toolPath_->setFrame(false);
  toolPath_->setAlignment(Qt::AlignHCenter);
  toolPath_->setToolTip(toolPath_->text());
  QFont mono = Theme::font(FontRole::caption);
  // Takes only the family from the system's fixed-width font and keeps the caption size. The style
  // hint steers Qt to another typewriter font if that family is missing.
  mono.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  mono.setStyleHint(QFont::TypeWriter);
  toolPath_->setFont(mono);
  // A transparent base lets the page show through, so the read-only field does not look like an
  // input box.
  QPalette tp = toolPath_->palette();
  tp.setColor(QPalette::Base, Qt::transparent);
  toolPath_->setPalette(tp);
  v->addWidget(toolPath_);
  v->addStretch(1);
  return page;
}

void SettingsView::showEvent(QShowEvent* e) {
  QTabWidget::showEvent(e);
  // The version, the window icon or the screen's pixel ratio may have changed since the view was
  // built.
  refreshAbout();
}

void SettingsView::refreshAbout() {
  QString version = QCoreApplication::applicationVersion();
  if (version.isEmpty()) version = QStringLiteral("1.0.0");
  version_->setText(tr("Version %1").arg(version));
  QIcon icon = QGuiApplication::windowIcon();
  // The size is in logical pixels: at a ratio of 2 this asks for 192 x 192 pixels, drawn at 96 x
  // 96. An icon can be non-null and still yield no pixmap, so the result is tested, not just the
  // icon.
  QPixmap pm = icon.isNull() ? QPixmap() : icon.pixmap(QSize(96, 96), devicePixelRatioF());
  if (pm.isNull()) {
    // The resource must be registered before the path below can be opened.
    initAppResources();
    pm = QIcon(QStringLiteral(":/zelto.svg")).pixmap(QSize(96, 96), devicePixelRatioF());
  }
  icon_->setPixmap(pm);
}

// Copies the stored state into the controls and disables the whole view while the application is
// terminating. Any of the connected change signals may call it, also in the middle of an edit.
void SettingsView::refresh() {
  const auto& m = model_.manager();
  setEnabled(!model_.isTerminating());
  folder_->setText(folderText(m.defaultDirectory()));
  {
    // setChecked() emits toggled when the state changes. Without the blockers, each value loaded
    // here would be written back to where it came from.
    QSignalBlocker a(autoStart_), b(seed_), c(notify_), d(tray_), e(clipboard_);
    autoStart_->setChecked(m.autoStart());
    seed_->setChecked(m.torrentSeedAfterComplete());
    notify_->setChecked(defaults_.boolValue(AppSettings::notifyOnFinish));
    tray_->setChecked(defaults_.boolValue(AppSettings::showMenuBar));
    clipboard_->setChecked(defaults_.boolValue(AppSettings::watchClipboard));
  }
  // Shown as stored, also out of range: a refresh never writes.
  simultaneous_->setValue(m.maxConcurrentDownloads());
  connections_->setValue(m.connectionsPerDownload());
  // A half-typed entry is the user's until committed.
  if (!(upload_->hasFocus() && upload_->isModified())) {
    QSignalBlocker block(upload_);
    upload_->setText(QString::number(m.torrentUploadLimitKB()));
  }
}

// Stores the typed limit if it parses, then shows the stored value again in any case. With 50
// stored, typing "abc" brings back 50, and so does an entry made while the application is
// terminating.
void SettingsView::commitUpload() {
  // editingFinished also arrives when the user just leaves the field; without an edit nothing is
  // written.
  if (upload_->isModified()) {
    // Cleared before the write, so that a refresh set off by it may replace the text although the
    // field still has focus. It also keeps Enter followed by a loss of focus from storing twice.
    upload_->setModified(false);
    if (auto v = parseUploadLimit(upload_->text()); v && !model_.isTerminating()) {
      model_.setTorrentUploadLimit(*v);
    }
  }
  QSignalBlocker block(upload_);
  upload_->setText(QString::number(model_.manager().torrentUploadLimitKB()));
}

}  // namespace zelto
