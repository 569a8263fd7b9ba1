/*
 * Runs the window-modal sheet in which links are pasted, typed or dropped, reviewed and then added
 * as downloads. The rules live in the LinkGrabberState behind state_: input handlers write to it,
 * and refresh() copies the result back into the labels, list, form rows and buttons. The sheet
 * belongs to one request id in the app model, and either side can end it: closing the sheet clears
 * that request, and a request that vanishes or changes closes the sheet. The build steps run in a
 * fixed order because later ones use widgets made earlier, and refresh() needs all of them.
 */
#include "views/LinkGrabberView.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "bridge/AppModelQt.hpp"
#include "components/ElidedLabel.hpp"
#include "components/Icons.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"
#include "services/LinkDrop.hpp"
#include "views/LinkList.hpp"
#include "views/LinksEditor.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

using namespace ViewLabels;

namespace {

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* l = plainLabel(text, parent);
  tint(l, ColorRole::secondary);
  return l;
}

// The pixmap is drawn inside the palette callback because its colour is baked in and has to be
// redrawn for another palette. The name is also stored as a property, since it cannot be read back
// from a pixmap. The fixed size is in logical pixels; the device pixel ratio is passed so that the
// symbol can be drawn sharply on dense screens.
QLabel* symbolImage(const QString& name, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  followPalette(l, [l, name, size] {
    l->setPixmap(
        Icons::pixmap(name, size, Theme::color(ColorRole::secondary), l->devicePixelRatioF()));
  });
  l->setProperty(Icons::symbolProperty, name);
  l->setFixedSize(size, size);
  return l;
}

// Prefers the plain path and falls back to the URL's text when the folder has no file path.
QString folderText(const Url& folder) {
  if (auto p = folder.filePath()) return QString::fromStdString(p->string());
  return q(folder.text());
}

}  // namespace

// --- The sheet ----------------------------------------------------------------------------------

LinkGrabberView::LinkGrabberView(AppModelQt& facade, ChooseFolder chooseFolder,
                                 const LinkGrabberRequest& request, QWidget* parent,
                                 LinkGrabberState::WritableCheck writable)
    // On the window itself: the main view is disabled while quitting, and its children with it,
    // while the sheet's editor, list and Cancel stay usable.
    : QDialog(parent ? parent->window() : nullptr),
      facade_(facade),
      model_(facade.model()),
      chooseFolder_(std::move(chooseFolder)),
      requestId_(request.id),
      state_(std::make_unique<LinkGrabberState>(model_, request.text, std::move(writable))) {
  // The dialog deletes itself once closed, so it must be created with new, and callbacks that can
  // arrive later hold it through a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(tr("Add Links"));
  build();

  // finished comes after both accept() and reject(). The id is compared so that a newer request
  // survives: if this sheet has id 3 and the model already holds 4, nothing is cleared.
  connect(this, &QDialog::finished, this, [this] {
    if (model_.grabber() && model_.grabber()->id == requestId_) model_.setGrabber(std::nullopt);
  });
  // A change that keeps the same id leaves the sheet open.
  connect(&facade_, &AppModelQt::grabberChanged, this, [this] {
    if (!model_.grabber() || model_.grabber()->id != requestId_) reject();
  });
  // Quitting can begin or be called off while the sheet is open, and refresh() reads that flag for
  // the torrent button.
  connect(&facade_, &AppModelQt::isTerminatingChanged, this, [this] { refresh(); });
  refresh();
}

// Destroying state_, a unique_ptr, needs the complete LinkGrabberState type, which is available
// here.
LinkGrabberView::~LinkGrabberView() = default;

void LinkGrabberView::build() {
  // With the width fixed, adjustSize() in refresh() changes only the height.
  setFixedWidth(600);
  auto* root = columnLayout(this, 24, 16);
  buildHeader(root);
  buildEditor(root);
  buildDetectedList(root);
  buildOptions(root);
  buildMessages(root);
  buildButtons(root);
}

void LinkGrabberView::buildHeader(QVBoxLayout* root) {
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(symbolImage(QStringLiteral("link.badge.plus"), 25, this), 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* title = new QLabel(tr("Add Links"), this);
  QFont tf = Theme::font(FontRole::title2);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  titles->addWidget(title);
  auto* subtitle = secondaryLabel(
      tr("Paste links or magnets, or drop files below. Review before downloading."), this);
  subtitle->setWordWrap(true);
  titles->addWidget(subtitle);
  header->addLayout(titles, 1);
  root->addLayout(header);
}

void LinkGrabberView::buildEditor(QVBoxLayout* root) {
  auto* editorBox = new QVBoxLayout;
  editorBox->setSpacing(6);
  auto* linksTitle = new QLabel(tr("Links"), this);
  linksTitle->setFont(Theme::font(FontRole::headline));
  editorBox->addWidget(linksTitle);
  editor_ = new LinksEditor(this);
  // The style sheet below finds the editor by this name, so the two must change together.
  // Selecting by name also keeps the border and padding off the editor's child widgets.
  editor_->setObjectName(QStringLiteral("linksEditor"));
  editor_->setFont(Theme::monospaced(Theme::font(FontRole::body).pixelSize()));
  editor_->setFixedHeight(90);
  editor_->setAccessibleName(tr("Links to download"));
  followPalette(this, [this] {
    editor_->setStyleSheet(QStringLiteral("#linksEditor { background: %1; border: 1px solid %2;"
                                          " border-radius: 6px; padding: 5px; }")
                               .arg(rgba(Theme::color(ColorRole::textBackground)),
                                    rgba(Theme::color(ColorRole::quaternary))));
  });
  // Set before textChanged is connected. Otherwise the handler would call refresh() while links_,
  // form_ and the buttons do not exist yet. The initial text is parsed in showEvent() instead.
  editor_->setPlainText(q(state_->text()));
  editor_->setDropHandler([this](const QMimeData& m) { return takeDrop(m); });
  // Runs on each edit, typed, pasted or made by code, so state_ follows the editor without a
  // separate commit step.
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    state_->setText(editor_->toPlainText().toStdString());
    refresh();
  });
  editorBox->addWidget(editor_);
  auto* countLine = new QHBoxLayout;
  count_ = secondaryLabel({}, this);
  selectedCount_ = secondaryLabel({}, this);
  for (auto* l : {count_, selectedCount_}) l->setFont(Theme::font(FontRole::caption));
  countLine->addWidget(count_);
  countLine->addStretch(1);
  countLine->addWidget(selectedCount_);
  editorBox->addLayout(countLine);
  root->addLayout(editorBox);
}

void LinkGrabberView::buildDetectedList(QVBoxLayout* root) {
  listArea_ = new QStackedWidget(this);
  listArea_->setObjectName(QStringLiteral("detectedList"));
  listArea_->setFixedHeight(104);
  followPalette(this, [area = listArea_] {
    QColor listFill = Theme::color(ColorRole::quaternary);
    // Scales the alpha the colour already has instead of replacing it: 0.5 becomes 0.15. The list
    // itself is made transparent below so that this fill shows behind its rows.
    listFill.setAlphaF(listFill.alphaF() * 0.3);
    area->setStyleSheet(QStringLiteral("#detectedList { background: %1; border-radius: 6px; }"
                                       " #detectedLinks { background: transparent; }")
                            .arg(rgba(listFill)));
  });
  placeholder_ = secondaryLabel(tr("HTTP, HTTPS, and magnet links will appear here."), listArea_);
  placeholder_->setAlignment(Qt::AlignCenter);
  listArea_->addWidget(placeholder_);
  links_ = new LinkListModel(*state_, this);
  // Ticking a row changes the selection, on which the selected count, the form rows and the add
  // buttons depend.
  connect(links_, &LinkListModel::toggled, this, [this] { refresh(); });
  list_ = new QListView(listArea_);
  list_->setObjectName(QStringLiteral("detectedLinks"));
  list_->setModel(links_);
  // A view does not take ownership of its delegate, so the list is passed as parent to have it
  // deleted.
  list_->setItemDelegate(new LinkRowDelegate(list_));
  // Lets the view measure one row and use that size for the rest, so the delegate must give all
  // rows the same height.
  list_->setUniformItemSizes(true);
  // The view's own selection is off because the chosen links are kept in state_, where selected()
  // reads them.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setAccessibleName(tr("Detected links"));
  listArea_->addWidget(list_);
  root->addWidget(listArea_);
}

void LinkGrabberView::buildOptions(QVBoxLayout* root) {
  form_ = new QFormLayout;
  form_->setHorizontalSpacing(16);
  form_->setVerticalSpacing(12);
  form_->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  auto* saveTo = new QHBoxLayout;
  saveTo->addWidget(symbolImage(QStringLiteral("folder"), 16, this));
  folder_ = new ElidedLabel(this);
  saveTo->addWidget(folder_, 1);
  choose_ = new QPushButton(tr("Choose..."), this);
  // The chooser answers through a callback, by which time the sheet may be closed and deleted;
  // self is then null and the answer is dropped. Otherwise the folder goes to state_ first, and
  // refresh() shows it from there.
  connect(choose_, &QPushButton::clicked, this, [this] {
    QPointer<LinkGrabberView> self(this);
    chooseFolder_(state_->directory(), [self](const Url& chosen) {
      if (!self) return;
      self->state_->setDirectory(chosen);
      self->refresh();
    });
  });
  saveTo->addWidget(choose_);
  form_->addRow(secondaryLabel(tr("Save to"), this), saveTo);

  connections_ =
      new Stepper(LinkGrabberState::minConnections, LinkGrabberState::maxConnections, this);
  connect(connections_, &Stepper::valueChanged, this, [this](qint64 v) {
    state_->setConnections(v);
    refresh();
  });
  form_->addRow(secondaryLabel(tr("Connections"), this), connections_);

  mirrors_ = new QCheckBox(tr("Treat links as mirrors of one file"), this);
  connect(mirrors_, &QCheckBox::toggled, this, [this](bool on) {
    state_->setMirrors(on);
    refresh();
  });
  // The empty widget fills the label column, so the check box lines up with the fields of the
  // other rows.
  form_->addRow(new QWidget(this), mirrors_);

  checksum_ = new QLineEdit(this);
  checksum_->setPlaceholderText(tr("Optional expected checksum"));
  checksum_->setFont(Theme::monospaced(Theme::font(FontRole::caption).pixelSize()));
  checksum_->setToolTip(tr("Available when adding one download. Enter 64 hexadecimal characters."));
  checksum_->setAccessibleName(tr("SHA-256"));
  connect(checksum_, &QLineEdit::textChanged, this, [this](const QString& t) {
    state_->setChecksum(t.toStdString());
    refresh();
  });
  form_->addRow(secondaryLabel(tr("SHA-256"), this), checksum_);
  root->addLayout(form_);
}

// Builds both error lines. Plain text format matters for messages made at run time: QLabel would
// otherwise guess, and could take a message containing angle brackets for rich text.
void LinkGrabberView::buildMessages(QVBoxLayout* root) {
  auto redCaption = [this](const QString& text) {
    auto* l = new QLabel(text, this);
    l->setTextFormat(Qt::PlainText);
    l->setFont(Theme::font(FontRole::caption));
    l->setWordWrap(true);
    tint(l, ColorRole::red);
    return l;
  };
  // Both messages stay in the layout for good. refresh() shows or hides them, and a hidden one
  // takes no space.
  checksumError_ = redCaption(tr("SHA-256 must contain exactly 64 hexadecimal characters."));
  root->addWidget(checksumError_);
  error_ = redCaption({});
  // Makes the message selectable, so it can be copied.
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  root->addWidget(error_);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  tint(divider, ColorRole::divider);
  root->addWidget(divider);
}

void LinkGrabberView::buildButtons(QVBoxLayout* root) {
  // None is a default button: Return is a line break in the editor and nothing in the checksum
  // field.
  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(tr("Cancel"), this);
  openTorrent_ = new QPushButton(tr("Open .torrent File..."), this);
  addPaused_ = new QPushButton(tr("Add Paused"), this);
  start_ = new QPushButton(tr("Start Downloads"), this);
  start_->setObjectName(QStringLiteral("startDownloads"));
  // Once a style sheet sets the background, the native disabled look no longer applies, hence the
  // explicit rule with the accent at 0.4 alpha.
  followPalette(this, [this] {
    QColor accent = Theme::color(ColorRole::accent);
    QColor faded = accent;
    faded.setAlphaF(0.4);
    start_->setStyleSheet(
        QStringLiteral("#startDownloads { background: %1; color: white; border: none;"
                       " border-radius: 5px; padding: 4px 14px; }"
                       " #startDownloads:disabled { background: %2; }")
            .arg(rgba(accent), rgba(faded)));
  });
  // Push buttons inside a QDialog are auto-default from the start, so each one has to be switched
  // off, including choose_, which buildOptions() must have made by now.
  for (auto* b : {choose_, cancel_, openTorrent_, addPaused_, start_}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  buttons->addWidget(cancel_);
  buttons->addWidget(openTorrent_);
  buttons->addStretch(1);
  buttons->addWidget(addPaused_);
  buttons->addWidget(start_);
  root->addLayout(buttons);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(addPaused_, &QPushButton::clicked, this, [this] { add(false); });
  connect(start_, &QPushButton::clicked, this, [this] { add(true); });
  // Torrent files take their own path through the model, without add(), so links still in the
  // editor are not added. The sheet closes only when the model calls back, and only if it still
  // exists then.
  connect(openTorrent_, &QPushButton::clicked, this, [this] {
    QPointer<LinkGrabberView> self(this);
    model_.chooseTorrentFiles(state_->directory(), [self] {
      if (self) self->accept();
    });
  });
  // Return and the keypad's Enter are different keys to Qt, so each gets its own shortcut.
  for (auto key : {Qt::CTRL | Qt::Key_Return, Qt::CTRL | Qt::Key_Enter}) {
    auto* s = new QShortcut(QKeySequence(key), this);
    // Works wherever the focus is in the sheet, the editor included. The shortcut is not tied to
    // start_ and also fires while that button is disabled, which is why add() checks canAdd()
    // itself.
    s->setContext(Qt::WindowShortcut);
    connect(s, &QShortcut::activated, this, [this] { add(true); });
  }
}

// This and the two methods below report what setRowVisible() last set for the row, not whether it
// is on screen, so they can also be used before the sheet is shown.
bool LinkGrabberView::isConnectionsRowShown() const {
  return form_->isRowVisible(connections_);
}
bool LinkGrabberView::isMirrorsRowShown() const {
  return form_->isRowVisible(mirrors_);
}
bool LinkGrabberView::isChecksumRowShown() const {
  return form_->isRowVisible(checksum_);
}

void LinkGrabberView::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A window can get several show events, for example when it is restored after being minimised.
  // Only the first one parses and places the caret; later ones would move the caret away from
  // where the user left it.
  if (shown_) return;
  shown_ = true;
  state_->parse();
  refresh();
  editor_->setFocus(Qt::OtherFocusReason);
  // textCursor() returns a copy, so moving it has no effect until it is set back.
  QTextCursor end = editor_->textCursor();
  end.movePosition(QTextCursor::End);
  editor_->setTextCursor(end);
}

// Adds the selected links, started or paused according to start. A false result from the state
// keeps the sheet open with its input, and refresh() then shows the error message if one is set.
void LinkGrabberView::add(bool start) {
  if (!state_->canAdd()) return;
  if (state_->add(start)) {
    accept();
  } else {
    refresh();
  }
}

// Copies state_ into the widgets and is called after each change to it. The editor and the
// checksum field are left alone: their text comes from the user, and rewriting it would disturb
// the caret during typing.
void LinkGrabberView::refresh() {
  const auto& s = *state_;
  // Brings the list model up to date with the state before its page can be put in front.
  links_->sync();
  int64_t n = static_cast<int64_t>(s.links().size());
  // The cast gives both branches of the conditional one type, as QLabel and QListView pointers do
  // not convert to each other.
  listArea_->setCurrentWidget(n == 0 ? static_cast<QWidget*>(placeholder_) : list_);
  // Zero takes the plural: "0 links detected", "1 link detected", "2 links detected".
  count_->setText(tr("%1 %2 detected").arg(QString::number(n), n == 1 ? tr("link") : tr("links")));
  selectedCount_->setText(tr("%1 selected").arg(QString::number(s.selected().size())));

  folder_->setText(folderText(s.directory()));
  bool torrent = s.hasSelectedTorrent();
  // Lambdas without captures convert to the same function pointer type, which lets the conditional
  // choose between them; a capture in either would stop this compiling. A value of 4 reads "4 per
  // download", or "4 per HTTP download" once a torrent is selected.
  connections_->setCaption(torrent ? [](int64_t v) { return tr("%1 per HTTP download").arg(v); }
                                   : [](int64_t v) { return tr("%1 per download").arg(v); });
  connections_->setValue(s.connections());
  form_->setRowVisible(connections_, s.showsConnections());
  form_->setRowVisible(mirrors_, !torrent);
  form_->setRowVisible(checksum_, !torrent);
  {
    // Without the blocker, setChecked() would emit toggled when the value differs, and the handler
    // would write to state_ and call refresh() again from inside this one.
    QSignalBlocker block(mirrors_);
    mirrors_->setChecked(s.mirrors());
  }
  // Separate from the row's visibility: with no torrent selected the field stays in view, but is
  // greyed out while a checksum does not apply.
  checksum_->setEnabled(s.checksumApplies());
  checksumError_->setVisible(!s.checksumValid());
  error_->setVisible(s.errorMessage().has_value());
  // The message is optional, so it is read only when present; the old text may remain in the
  // hidden label.
  if (s.errorMessage()) error_->setText(q(*s.errorMessage()));

  // Depends only on whether the app is quitting, not on canAdd(), so torrent files can be opened
  // with no links entered.
  openTorrent_->setEnabled(!model_.isTerminating());
  addPaused_->setEnabled(s.canAdd());
  start_->setEnabled(s.canAdd());
  // Rows and messages that appear or vanish change the height needed. While the sheet is hidden
  // there is nothing to resize.
  if (isVisible()) adjustSize();
}

bool LinkGrabberView::takeDrop(const QMimeData& data) {
  // The intake answers later; a closed sheet ignores its callbacks.
  QPointer<LinkGrabberView> self(this);
  // The result tells the editor at once whether the drop is taken; the content comes through one
  // of three callbacks. Text goes on through the editor, while torrent files and error messages go
  // straight into state_ and need their own refresh().
  return LinkDrop::accept(
      model_.ports().executor, data,
      [self](const std::string& text) {
        if (self) self->onDroppedText(text);
      },
      [self](const std::vector<Url>& files) {
        if (!self) return;
        self->state_->appendTorrentFiles(files);
        self->refresh();
      },
      [self](const std::string& message) {
        if (!self) return;
        self->state_->setErrorMessage(message);
        self->refresh();
      });
}

// Adds the text to state_ first and then gives the editor only the tail that is new. If the state
// goes from "a" to "a\nb", before.size() is 1 and the editor receives the line break and "b". This
// relies on appendDroppedText() changing nothing before the old end; otherwise editor and state
// would differ. Appending the tail also avoids replacing the whole document.
void LinkGrabberView::onDroppedText(const std::string& text) {
  std::string before = state_->text();
  state_->appendDroppedText(text);
  // The editor shows the same text; its change signal then finds nothing new to parse.
  editor_->setTextAtEnd(q(state_->text().substr(before.size())));
  refresh();
}

}  // namespace zelto
