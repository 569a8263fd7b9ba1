/*
 * Builds the tray panel once and then keeps its labels, buttons and rows in step with the download
 * model. Change signals end in refreshIfShown(), which drops them while the panel is hidden;
 * showEvent() makes up for that with a full read. refresh() picks the running downloads, reuses or
 * creates a row for each, puts the rows in order and fits the height. The map rows_ finds a row by
 * id and rowLayout_ holds the same widgets in display order, so the two must agree whenever
 * refresh() returns. Button clicks go to the model or to the hooks.
 */
#include "views/MenuBarContent.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/ElidedLabel.hpp"
#include "components/Icons.hpp"
#include "components/PaletteFollow.hpp"
#include "components/SegmentBar.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"
#include "views/DownloadListModel.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

using ViewLabels::columnLayout;

namespace {

// Plain text keeps Qt from reading markup out of whatever string a caller sets later.
QLabel* secondaryLabel(QWidget* parent, FontRole font) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(Theme::font(font));
  tintText(l, ColorRole::secondary);
  return l;
}

// Refreshes come often and mostly find the same text, so an unchanged label is left alone.
void setIfChanged(QLabel* l, const QString& text) {
  if (l->text() != text) l->setText(text);
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  tintText(line, ColorRole::divider);
  return line;
}

// A null symbol gives a text-only button. The palette callback keeps the bare pointer, not a copy
// of the characters, so symbol must outlive the button; string literals do.
QToolButton* borderless(QWidget* parent, const QString& text, const char* symbol) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setAutoRaise(true);
  if (symbol) {
    b->setProperty(Icons::symbolProperty, QString::fromLatin1(symbol));
    followPalette(b, [b, symbol] {
      b->setIcon(Icons::icon(QString::fromLatin1(symbol), Theme::color(ColorRole::primary)));
    });
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  } else {
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  }
  return b;
}

}  // namespace

// The parameter is moved into item_ before the body runs, so the body must use item_; item is
// empty by then. The closing refresh() fills the labels before the row is ever laid out.
MenuBarRow::MenuBarRow(std::shared_ptr<DownloadItem> item, AnimationClock& clock,
                       MotionPreference& motion, QWidget* parent)
    : QWidget(parent), item_(std::move(item)) {
  setObjectName(QStringLiteral("trayRow"));
  auto* col = columnLayout(this, 0, 7);
  name_ = new ElidedLabel(this);
  bar_ = new SegmentBarWidget(item_, false, clock, motion, this);
  auto* figures = new QHBoxLayout;
  figures->setContentsMargins(0, 0, 0, 0);
  percent_ = secondaryLabel(this, FontRole::caption);
  peers_ = secondaryLabel(this, FontRole::caption);
  rate_ = secondaryLabel(this, FontRole::caption);
  figures->addWidget(percent_);
  figures->addStretch(1);
  figures->addWidget(peers_);
  figures->addWidget(rate_);
  col->addWidget(name_);
  col->addWidget(bar_);
  col->addLayout(figures);
  refresh();
}

void MenuBarRow::refresh() {
  const DownloadItem& item = *item_;
  name_->setText(QString::fromStdString(item.filename()));
  bar_->refresh();
  setIfChanged(percent_, Cells::percent(item.fraction()));
  const bool torrent = item.isTorrent();
  peers_->setVisible(torrent);
  if (torrent) {
    // This class has no Q_OBJECT, so the text is looked up under the QObject translation context.
    // Qt takes the count for %n as an int, hence the cast.
    setIfChanged(peers_, QObject::tr("%n peers", nullptr, static_cast<int>(item.peers())));
  }
  setIfChanged(rate_, QString::fromStdString(ByteFormat::rate(item.bytesPerSecond())));
}

MenuBarContent::MenuBarContent(AppModelQt& bridge, RefreshPulse& pulse, AnimationClock& clock,
                               MotionPreference& motion, Hooks hooks, QWidget* parent)
    : QWidget(parent), bridge_(bridge), clock_(clock), motion_(motion), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("menuBarContent"));
  auto* col = columnLayout(this, 16, 14);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(tr("Zelto"), this);
  title->setFont(Theme::font(FontRole::headline));
  activeCount_ = secondaryLabel(this, FontRole::caption);
  activeCount_->setObjectName(QStringLiteral("trayActiveCount"));
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(activeCount_);
  col->addLayout(header);

  empty_ = new QWidget(this);
  empty_->setObjectName(QStringLiteral("trayEmpty"));
  auto* emptyRow = new QHBoxLayout(empty_);
  emptyRow->setContentsMargins(0, 8, 0, 8);
  emptyRow->setSpacing(8);
  auto* emptyIcon = new QLabel(empty_);
  // The icon is as tall as a line of the title2 font, so it scales with the font and not with a
  // fixed pixel size.
  const int iconSize = QFontMetrics(Theme::font(FontRole::title2)).height();
  emptyIcon->setProperty(Icons::symbolProperty, QStringLiteral("arrow.down.circle"));
  followPalette(emptyIcon, [emptyIcon, iconSize] {
    emptyIcon->setPixmap(Icons::pixmap(QStringLiteral("arrow.down.circle"), iconSize,
                                       Theme::color(ColorRole::secondary),
                                       emptyIcon->devicePixelRatioF()));
  });
  auto* emptyText = secondaryLabel(empty_, FontRole::body);
  emptyText->setText(tr("No active downloads"));
  emptyRow->addWidget(emptyIcon);
  emptyRow->addWidget(emptyText);
  emptyRow->addStretch(1);
  col->addWidget(empty_);

  // Holds the download rows and nothing else. rows() casts each widget in this layout to
  // MenuBarRow without a check, so no other widget or spacer may be added to it.
  rowBox_ = new QWidget(this);
  rowLayout_ = columnLayout(rowBox_, 0, 14);
  col->addWidget(rowBox_);

  col->addWidget(divider(this));
  auto* controls = new QHBoxLayout;
  // Both buttons exist all the time; refresh() shows one of them and hides the other.
  pause_ = borderless(this, tr("Pause All"), "pause");
  resume_ = borderless(this, tr("Resume All"), "play");
  total_ = secondaryLabel(this, FontRole::caption);
  total_->setObjectName(QStringLiteral("trayTotalRate"));
  controls->addWidget(pause_);
  controls->addWidget(resume_);
  controls->addStretch(1);
  controls->addWidget(total_);
  col->addLayout(controls);
  col->addWidget(divider(this));
  auto* footer = new QHBoxLayout;
  open_ = borderless(this, tr("Open Zelto"), nullptr);
  quit_ = borderless(this, tr("Quit"), nullptr);
  footer->addWidget(open_);
  footer->addStretch(1);
  footer->addWidget(quit_);
  col->addLayout(footer);

  // Each slot tests its condition again: a click may land before the next refresh.
  connect(pause_, &QToolButton::clicked, this, [this] {
    AppModel& m = bridge_.model();
    if (!m.isTerminating()) m.manager().pauseAll();
  });
  connect(resume_, &QToolButton::clicked, this, [this] {
    AppModel& m = bridge_.model();
    if (!m.isTerminating() && m.canResume()) m.resumeAll();
  });
  connect(open_, &QToolButton::clicked, this, [this] {
    // Either hook may be left empty, and calling an empty std::function throws, so it is tested
    // first.
    if (!bridge_.model().isTerminating() && hooks_.openWindow) hooks_.openWindow();
  });
  connect(quit_, &QToolButton::clicked, this, [this] {
    if (!bridge_.model().isTerminating() && hooks_.requestQuit) hooks_.requestQuit();
  });

  connect(&bridge_, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    if (c.listChanged) refreshIfShown();
  });
  connect(&bridge_, &AppModelQt::canPauseChanged, this, &MenuBarContent::refreshIfShown);
  connect(&bridge_, &AppModelQt::canResumeChanged, this, &MenuBarContent::refreshIfShown);
  // The pulse also reports new totals and progress of single items, which change the figures
  // without changing the list.
  connect(&pulse, &RefreshPulse::refresh, this, [this](const ChangeSet& c) {
    if (c.listChanged || c.totalsChanged || !c.items.empty()) refreshIfShown();
  });
  connect(&bridge_, &AppModelQt::isTerminatingChanged, this,
          [this] { setEnabled(!bridge_.model().isTerminating()); });
  // The signal above reports changes only, so the starting state is set by hand.
  setEnabled(!bridge_.model().isTerminating());
  setFixedWidth(panelWidth);
  // Runs although the panel is still hidden, so that it has its rows and its height before the
  // first show.
  refresh();
}

std::vector<MenuBarRow*> MenuBarContent::rows() const {
  std::vector<MenuBarRow*> out;
  for (int i = 0; i < rowLayout_->count(); ++i) {
    out.push_back(static_cast<MenuBarRow*>(rowLayout_->itemAt(i)->widget()));
  }
  return out;
}

void MenuBarContent::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  refresh();
}

void MenuBarContent::refreshIfShown() {
  if (isVisible()) refresh();
}

// Works in three steps: choose the downloads to list, match them to existing rows, then update
// texts, visibility and height. It can be called at any time, also while hidden.
void MenuBarContent::refresh() {
  AppModel& m = bridge_.model();
  const DownloadManager& manager = m.manager();
  const int64_t active = manager.activeCount();
  // Counts all active downloads, not just the listed ones: with eight running, the header says 8
  // while five rows appear.
  setIfChanged(activeCount_, tr("%1 active").arg(QString::number(static_cast<qlonglong>(active))));

  std::vector<std::shared_ptr<DownloadItem>> listed;
  if (active > 0) {
    for (const auto& item : manager.items()) {
      if (!item->isActive()) continue;
      listed.push_back(item);
      if (listed.size() == maxRows) break;
    }
  }
  // Rows stay by id and are moved, never rebuilt; rows of downloads that left go.
  std::map<Uuid, MenuBarRow*> kept;
  // Rows still wanted move from rows_ to kept, so rows_ ends up with those to delete. With rows A,
  // B, C and downloads B, C, D, the rows B and C move over, D gets a new row and A stays behind.
  for (const auto& item : listed) {
    auto it = rows_.find(item->id());
    if (it != rows_.end()) {
      // Copy the entry before the erase, which invalidates the iterator. Erasing drops the map
      // entry, not the widget.
      kept.emplace(it->first, it->second);
      rows_.erase(it);
    } else {
      kept.emplace(item->id(), new MenuBarRow(item, clock_, motion_, rowBox_));
    }
  }
  // Deleting a row also takes it out of rowLayout_, so the count below covers surviving rows only.
  // rows_ holds dangling pointers until the next line replaces it.
  for (auto& [id, row] : rows_) delete row;
  rows_ = std::move(kept);
  // A new row is not in the layout yet, so the counts differ and the layout is refilled. With
  // equal counts the positions decide: a layout of A, B against a list of B, A fails at the first
  // one.
  bool inOrder = rowLayout_->count() == static_cast<int>(listed.size());
  for (size_t i = 0; inOrder && i < listed.size(); ++i) {
    inOrder = rowLayout_->itemAt(static_cast<int>(i))->widget() == rows_[listed[i]->id()];
  }
  // takeAt() hands over the layout item, and deleting that leaves the row widget alive, so the
  // same rows can be added again in list order.
  if (!inOrder) {
    while (QLayoutItem* li = rowLayout_->takeAt(0)) delete li;
    for (const auto& item : listed) rowLayout_->addWidget(rows_[item->id()]);
  }
  for (const auto& item : listed) rows_[item->id()]->refresh();
  empty_->setVisible(listed.empty());
  rowBox_->setVisible(!listed.empty());

  const bool pause = m.canPause();
  pause_->setVisible(pause);
  resume_->setVisible(!pause);
  // With nothing to pause, the resume button is shown even if there is nothing to resume either;
  // it is then greyed out.
  resume_->setEnabled(m.canResume());
  setIfChanged(total_, QString::fromStdString(ByteFormat::rate(manager.totalBytesPerSecond())));
  // The width is fixed, the height follows the content.
  layout()->activate();
  // Rows added or hidden above leave the layout out of date. Activating it first makes the size
  // hint count them within this same call.
  setFixedHeight(layout()->sizeHint().height());
}

}  // namespace zelto
