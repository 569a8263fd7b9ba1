/*
 * Builds the main window's content and ties it to the model: a toolbar with the search field above
 * a splitter of sidebar, list area and inspector. What the user does is written to the model, and
 * the model's signals come back here to choose the page, prune the selection and open or close
 * dialogs. The add sheet, the removal question and the error alert each mirror a value held in the
 * model: setting it opens the dialog, clearing it closes the dialog, and finishing the dialog
 * clears the value. Drops on the content take the same way, through LinkDrop into the model.
 */
#include "views/MainView.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/EmptyState.hpp"
#include "components/PaletteFollow.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"
#include "services/LinkDrop.hpp"
#include "services/UserDefaults.hpp"
#include "views/ClipboardBanner.hpp"
#include "views/DownloadSortFilterProxy.hpp"
#include "views/DownloadTable.hpp"
#include "views/MainToolbar.hpp"
#include "views/SidebarView.hpp"
#include "views/StatusBarView.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

using ViewLabels::columnLayout;

namespace {

const char* const inspectorKey = "showInspector";

// The drop highlight: a 2 px accent outline 4 px inside the content, never taking input.
class DropOverlay : public QWidget {
 public:
  explicit DropOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName(QStringLiteral("dropOverlay"));
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on its path. With the path inset by 5 px, the 2 px stroke covers the band
    // from 4 to 6 px.
    QPen pen(Theme::color(ColorRole::accent, palette()), 2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The stroke lies inside the rectangle inset by 4.
    p.drawRoundedRect(QRectF(rect()).adjusted(5, 5, -5, -5), 7, 7);
  }
};

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

// The factory that sheetFactory_ starts with: a dialog that shows the request's text and can only
// be closed. It neither opens itself nor clears the request; presentSheet() does both for whatever
// dialog a factory returns.
QDialog* makeStubSheet(AppModelQt&, const LinkGrabberRequest& request, QWidget* parent) {
  auto* d = new QDialog(parent);
  d->setWindowTitle(QObject::tr("Add Links"));
  d->setObjectName(QStringLiteral("linkGrabberStub"));
  auto* col = new QVBoxLayout(d);
  auto* text = new QPlainTextEdit(d);
  text->setPlainText(qs(request.text));
  col->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, d);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  col->addWidget(buttons);
  d->resize(600, 300);
  return d;
}

MainView::MainView(AppModelQt& bridge, RefreshPulse& pulse, DownloadCommands& commands,
                   AnimationClock& clock, MotionPreference& motion, QWidget* parent)
    : QWidget(parent), bridge_(bridge), defaults_(bridge.model().ports().defaults) {
  setObjectName(QStringLiteral("mainView"));
  setAcceptDrops(true);
  sheetFactory_ = makeStubSheet;
  AppModel& model = bridge.model();

  toolbar_ = new QToolBar(this);
  toolbar_->setObjectName(QStringLiteral("mainToolbar"));
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  subtitle_ = new QLabel(toolbar_);
  subtitle_->setObjectName(QStringLiteral("subtitle"));
  subtitle_->setTextFormat(Qt::PlainText);
  subtitle_->setFont(Theme::font(FontRole::callout));
  subtitle_->setContentsMargins(8, 0, 8, 0);
  tintText(subtitle_, ColorRole::secondary);
  toolbar_->addWidget(subtitle_);
  // The expanding spacer takes the free width, which pushes the commands and the search field to
  // the right end while the subtitle stays left.
  auto* spacer = new QWidget(toolbar_);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(spacer);
  search_ = new QLineEdit(toolbar_);
  search_->setObjectName(QStringLiteral("search"));
  search_->setPlaceholderText(tr("Search downloads"));
  search_->setClearButtonEnabled(true);
  search_->setFixedWidth(200);
  search_->setText(qs(model.search()));
  // The whole content is the drop target: a link dropped on the field opens the sheet instead
  // of becoming the search.
  search_->setAcceptDrops(false);
  // The field's action is the mark before which MainToolbar inserts its entries, so the field has
  // to be added first.
  QAction* searchAction = toolbar_->addWidget(search_);
  toolbarControls_ = new MainToolbar(bridge, pulse, commands, toolbar_, searchAction);

  sidebar_ = new SidebarView(bridge, pulse);
  listArea_ = new QWidget;
  listArea_->setObjectName(QStringLiteral("listArea"));
  listArea_->setMinimumWidth(240);
  auto* listCol = columnLayout(listArea_, 0, 0);
  bannerSlot_ = new QWidget(listArea_);
  bannerSlot_->setLayout(new QVBoxLayout);
  bannerSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  bannerSlot_->hide();
  listCol->addWidget(bannerSlot_);
  pages_ = new QStackedWidget(listArea_);
  empty_ = new EmptyState;
  empty_->setObjectName(QStringLiteral("emptyList"));
  empty_->setContent(QStringLiteral("arrow.down.circle"), tr("No Downloads Yet"),
                     tr("Paste a link or magnet with Ctrl+N, drop files here, or open a .torrent."),
                     360);
  empty_->setButton(tr("Add Links"));
  connect(empty_, &EmptyState::buttonClicked, this, [this] { bridge_.model().showGrabber(); });
  noResults_ = new EmptyState;
  noResults_->setObjectName(QStringLiteral("noResults"));
  table_ = new DownloadTable(bridge, pulse, commands, clock, motion);
  // page() casts the stack's index to Page and choosePage() does the reverse, so the order of
  // these three calls must match the enum's values.
  pages_->addWidget(empty_);
  pages_->addWidget(noResults_);
  pages_->addWidget(table_);
  listCol->addWidget(pages_, 1);
  statusSlot_ = new QWidget(listArea_);
  statusSlot_->setLayout(new QVBoxLayout);
  statusSlot_->layout()->setContentsMargins(0, 0, 0, 0);
  statusSlot_->hide();
  listCol->addWidget(statusSlot_);

  inspectorPane_ = new QWidget;
  inspectorPane_->setObjectName(QStringLiteral("inspectorPane"));
  inspectorPane_->setMinimumWidth(280);
  inspectorPane_->setMaximumWidth(440);
  auto* inspectorCol = new QVBoxLayout(inspectorPane_);
  inspectorCol->setContentsMargins(0, 0, 0, 0);
  auto* placeholder = new QLabel(tr("Inspector"), inspectorPane_);
  placeholder->setAlignment(Qt::AlignCenter);
  inspectorCol->addWidget(placeholder);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(1);
  // The panes were made without a parent; the splitter takes them over here.
  splitter_->addWidget(sidebar_);
  splitter_->addWidget(listArea_);
  splitter_->addWidget(inspectorPane_);
  // Only the list area has a stretch factor, so it takes the extra width when the window grows,
  // while the sidebar and inspector keep theirs as far as possible.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setStretchFactor(2, 0);
  splitter_->setSizes({190, 800, 300});

  auto* col = columnLayout(this, 0, 0);
  col->addWidget(toolbar_);
  col->addWidget(splitter_, 1);
  // Made after the toolbar and splitter, so it is stacked above them. It is in no layout, so
  // resizeEvent() and setHighlight() must give it its geometry.
  overlay_ = new DropOverlay(this);
  banner_ = new ClipboardBanner(bridge);
  setBanner(banner_);
  statusBar_ = new StatusBarView(bridge, pulse);
  setStatusBar(statusBar_);

  // textEdited fires for the user's edits but not for setText(), so the handler below can write
  // the model's search into the field without sending it back.
  connect(search_, &QLineEdit::textEdited, this,
          [this](const QString& t) { bridge_.model().setSearch(t.toStdString()); });
  connect(&bridge, &AppModelQt::searchChanged, this, [this] {
    const QString t = qs(bridge_.model().search());
    // While the user types, the model's text already equals the field's. Setting it again would
    // throw the cursor to the end in the middle of a word.
    if (search_->text() != t) search_->setText(t);
    pruneSelection();
  });
  connect(&bridge, &AppModelQt::filterChanged, this, [this] {
    updateSubtitle();
    pruneSelection();
  });
  connect(&bridge, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    constexpr FieldMask bits =
        AppModel::bit(AppModel::Field::filter) | AppModel::bit(AppModel::Field::search);
    // The page depends on the list, the filter and the search; other model fields cannot change
    // it, so their flushes are passed over.
    if (c.listChanged || (c.model & bits)) choosePage();
  });
  connect(&pulse, &RefreshPulse::refresh, this, [this](const ChangeSet& c) {
    // A change in an item can move it into or out of the current filter, which may fill or empty
    // the table though the list itself is the same.
    if (!c.items.empty()) choosePage();
  });
  connect(&bridge, &AppModelQt::grabberChanged, this, &MainView::presentSheet);
  connect(&bridge, &AppModelQt::removalChanged, this, &MainView::presentRemoval);
  connect(&bridge, &AppModelQt::errorMessageChanged, this, &MainView::presentAlert);
  connect(&bridge, &AppModelQt::activeCountChanged, this, &MainView::updateBadge);
  connect(&bridge, &AppModelQt::isTerminatingChanged, this,
          [this] { setEnabled(!bridge_.model().isTerminating()); });
  connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
    if (key == QLatin1String(inspectorKey)) applyInspectorSetting();
  });

  // Signals report only later changes, so what the model holds already is applied by hand. That
  // includes a sheet, question or alert asked for before this view existed.
  updateSubtitle();
  choosePage();
  applyInspectorSetting();
  setEnabled(!model.isTerminating());
  if (model.grabber()) presentSheet();
  if (model.removal()) presentRemoval();
  if (model.errorMessage()) presentAlert();
}

MainView::~MainView() = default;

void MainView::setSidebarVisible(bool visible) {
  sidebar_->setVisible(visible);
}

void MainView::setInspector(QWidget* inspector) {
  ViewLabels::replaceContent(inspectorPane_->layout(), inspector);
}

void MainView::setBanner(QWidget* banner) {
  // Adding the widget to the slot's layout gives it the slot as parent, which is why the
  // constructor can make the banner without one. The slot stays hidden until then and takes no
  // room.
  bannerSlot_->layout()->addWidget(banner);
  bannerSlot_->show();
}

void MainView::setStatusBar(QWidget* statusBar) {
  statusSlot_->layout()->addWidget(statusBar);
  statusSlot_->show();
}

void MainView::applyInspectorSetting() {
  // The stored setting alone decides. Code that wants to show or hide the pane changes the
  // setting, and the changed() handler brings it here.
  inspectorPane_->setVisible(defaults_.boolValue(inspectorKey));
}

MainView::Page MainView::page() const {
  return static_cast<Page>(pages_->currentIndex());
}

void MainView::updateSubtitle() {
  const auto& f = bridge_.model().filter();
  // A model without a filter is titled like the one for all downloads.
  subtitle_->setText(qs((f ? *f : DownloadFilter::all()).title()));
}

// Picks one of three pages. No items at all comes first, whatever the search says; items that the
// filter or search all hide give the no-results page; otherwise the table is shown.
void MainView::choosePage() {
  AppModel& model = bridge_.model();
  Page next = tablePage;
  if (model.manager().items().empty()) {
    next = emptyPage;
  } else if (table_->proxy().rowCount() == 0) {
    next = noResultsPage;
    const auto& f = model.filter();
    // The search as typed, untrimmed; else the filter's title.
    const QString t =
        model.search().empty() ? qs((f ? *f : DownloadFilter::all()).title()) : qs(model.search());
    noResults_->setContent(QStringLiteral("magnifyingglass"), tr("No Results for \"%1\"").arg(t),
                           tr("Check the spelling or try a new search."));
  }
  // This test stands after the texts are set. If the no-results page is already up and the search
  // goes from "abc" to "abcd", the page stays but its title must still change.
  if (next == page()) return;
  // The table starts at its own sort order whenever it comes back from a placeholder.
  if (next == tablePage) table_->resetSortOrder();
  pages_->setCurrentIndex(next);
}

// Drops ids that the current filter and search hide, so that a command does not act on rows the
// user cannot see. With A and B selected and B and C listed, only B stays selected.
void MainView::pruneSelection() {
  AppModel& model = bridge_.model();
  std::set<Uuid> listed;
  for (const auto& item : model.filteredItems()) listed.insert(item->id());
  std::set<Uuid> kept;
  for (const Uuid& id : model.selection()) {
    if (listed.count(id)) kept.insert(id);
  }
  model.setSelection(std::move(kept));
}

void MainView::updateBadge() {
  // Before the first show nothing is sent to the badge.
  if (!shown_) return;
  const qint64 n = bridge_.activeCount();
  // A count of 3 is passed as 3; a count of 0 is passed as no value, not as a zero.
  bridge_.model().ports().badge.set(n >= 1 ? std::optional<int64_t>(n) : std::nullopt);
}

void MainView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  shown_ = true;
}

void MainView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  overlay_->setGeometry(rect());
}

// --- Requests -------------------------------------------------------------------------------

void MainView::presentSheet() {
  AppModel& model = bridge_.model();
  const auto& request = model.grabber();
  if (!request) {
    // The request was cleared elsewhere. The sheet's finished handler then finds no request in the
    // model and leaves it alone, so closing does not loop back.
    sheetRequest_.reset();
    if (sheet_) sheet_->close();
    return;
  }
  // The signal can come again for the request already on screen; opening a second sheet would lose
  // what the user has entered in the first.
  if (sheet_ && sheetRequest_ == request->id) return;
  if (sheet_) {
    sheetRequest_.reset();
    // The model already holds the new request when the old sheet closes. If A is open and B
    // arrives, A's finished handler compares ids, sees B and does not clear it.
    sheet_->close();
  }
  QDialog* d = sheetFactory_(bridge_, *request, this);
  d->setAttribute(Qt::WA_DeleteOnClose);
  sheet_ = d;
  sheetRequest_ = request->id;
  // A copy, because request refers to the model's own value, which may be changed or gone by the
  // time the sheet finishes.
  const Uuid id = request->id;
  connect(d, &QDialog::finished, this, [this, id] {
    AppModel& m = bridge_.model();
    if (m.grabber() && m.grabber()->id == id) m.setGrabber(std::nullopt);
  });
  // open() returns at once and is modal to the window, so the result can only be handled in the
  // finished handler, connected before this.
  d->open();
}

void MainView::closeBox(QMessageBox* box) {
  if (box) box->close();
}

QMessageBox* MainView::makeMessageBox(const QString& name) {
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(name);
  box->setWindowTitle(tr("Zelto"));
  // Its texts come from servers and file names.
  box->setTextFormat(Qt::PlainText);
  return box;
}

void MainView::presentRemoval() {
  const auto& request = bridge_.model().removal();
  if (!request) return closeBox(removalBox_);
  // The box carries the id of its request as a property, so a repeated signal for the same request
  // keeps the box that is open.
  if (removalBox_ && removalBox_->property("requestId").toString() == qs(request->id.text())) {
    return;
  }
  // A box for an earlier request is discarded unanswered, so that request's downloads are not
  // removed.
  if (removalBox_) removalBox_->deleteLater();
  // The handler keeps this copy, so confirming removes exactly the ids the text has counted, even
  // if the model's request changes in the meantime.
  const RemovalRequest r = *request;
  const int n = static_cast<int>(r.ids.size());
  auto* box = makeMessageBox(QStringLiteral("removalConfirmation"));
  box->setProperty("requestId", qs(r.id.text()));
  box->setIcon(QMessageBox::Warning);
  box->setText(r.deleteFiles ? tr("Remove downloads and delete their files?")
                             : tr("Remove selected downloads?"));
  box->setInformativeText(
      r.deleteFiles
          ? tr("%n downloads will be removed. Their downloaded files and partial data will be "
               "permanently deleted.",
               nullptr, n)
          : tr("%n downloads will be removed from the list. Downloaded files will be kept.",
               nullptr, n));
  QPushButton* confirm = box->addButton(
      r.deleteFiles ? tr("Remove and Delete Files") : tr("Remove"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QMessageBox::Cancel);
  // Return must not delete: "Cancel" is the default, and Escape's.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // An auto-default button that has the focus reacts to Return. With that off, Return falls to the
  // default button even after tabbing here.
  confirm->setAutoDefault(false);
  removalBox_ = box;
  connect(box, &QMessageBox::finished, this, [this, box, confirm, r] {
    AppModel& m = bridge_.model();
    // Only a click on this very button removes anything; Cancel, Escape and a close from
    // closeBox() all fall through. The request is then cleared if it is still this one, so a newer
    // request is kept.
    if (box->clickedButton() == confirm) m.performRemoval(r);
    if (m.removal() && m.removal()->id == r.id) m.setRemoval(std::nullopt);
  });
  box->open();
}

void MainView::presentAlert() {
  const auto& message = bridge_.model().errorMessage();
  if (!message) return closeBox(alertBox_);
  // There is one alert at a time: a further message replaces the text of the open box instead of
  // stacking another on it.
  if (alertBox_) {
    alertBox_->setText(qs(*message));
    return;
  }
  auto* box = makeMessageBox(QStringLiteral("errorAlert"));
  box->setText(qs(*message));
  box->setStandardButtons(QMessageBox::Ok);
  alertBox_ = box;
  connect(box, &QMessageBox::finished, this, [this] {
    // When the model cleared the message first, closeBox() brought the box here and there is
    // nothing left to clear.
    if (bridge_.model().errorMessage()) bridge_.model().setErrorMessage(std::nullopt);
  });
  box->open();
}

// --- Drops ------------------------------------------------------------------------------------

bool MainView::refusesDrops() const {
  const AppModel& model = bridge_.model();
  // While an add request is pending, its sheet is the place for links, and a new request from a
  // drop would replace it.
  return model.grabber().has_value() || model.isTerminating();
}

bool MainView::isDropHighlighted() const {
  return overlay_->isVisible();
}

void MainView::setHighlight(bool on) {
  overlay_->setGeometry(rect());
  overlay_->setVisible(on);
  // Raised each time, in case a widget added later lies above the overlay.
  if (on) overlay_->raise();
}

void MainView::dragEnterEvent(QDragEnterEvent* e) {
  // A drop that would be refused shows no highlight.
  if (refusesDrops() || !e->mimeData() || !LinkDrop::canAccept(*e->mimeData())) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
  setHighlight(true);
}

void MainView::dragMoveEvent(QDragMoveEvent* e) {
  // A sheet can open or termination begin while the drag is under way, so this is asked again on
  // each move. The data was checked on entry and stays the same for the drag.
  if (refusesDrops()) {
    setHighlight(false);
    e->ignore();
    return;
  }
  e->acceptProposedAction();
}

void MainView::dragLeaveEvent(QDragLeaveEvent* e) {
  setHighlight(false);
  e->accept();
}

void MainView::dropEvent(QDropEvent* e) {
  // A drop is not followed by a leave event, so the highlight must go here, before any early
  // return.
  setHighlight(false);
  if (refusesDrops() || !e->mimeData()) {
    e->ignore();
    return;
  }
  AppModel* model = &bridge_.model();
  // The callbacks are handed over along with an executor and may run after this view is gone. The
  // guarded pointer then reads as null and the model is not touched.
  QPointer<MainView> self(this);
  const bool accepted = LinkDrop::accept(
      model->ports().executor, *e->mimeData(),
      [self, model](const std::string& text) {
        // Text opens the add sheet through grabberChanged; torrent files go straight to the model,
        // and a message ends up in presentAlert().
        if (self) model->showGrabber(text);
      },
      [self, model](const std::vector<Url>& files) {
        if (self) model->openTorrentFiles(files);
      },
      [self, model](const std::string& message) {
        if (self) model->setErrorMessage(message);
      });
  if (accepted) {
    e->acceptProposedAction();
  } else {
    e->ignore();
  }
}

}  // namespace zelto
