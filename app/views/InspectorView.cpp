/*
 * Builds the inspector pane and keeps it in step with the one selected download. InspectorView is
 * a stack of a placeholder and at most one DownloadInspector: choose() swaps them when the
 * selection or the list changes, while the pulse and the other signals lead to refresh(). A
 * DownloadInspector creates its fixed widgets once in build(); refresh() then writes the item's
 * present values into them, largely by way of InspectorTexts. Clicks that act on the item look it
 * up again through listed(), and removal goes by id. Colours that depend on the palette are redone
 * by followPalette() callbacks.
 */
#include "views/InspectorView.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "bridge/AppModelQt.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/EmptyState.hpp"
#include "components/Icons.hpp"
#include "components/Legend.hpp"
#include "components/PaletteFollow.hpp"
#include "components/SegmentBar.hpp"
#include "components/StatusPill.hpp"
#include "components/Stepper.hpp"
#include "components/Theme.hpp"
#include "components/WrapText.hpp"
#include "manager/DownloadItem.hpp"
#include "manager/DownloadManager.hpp"
#include "services/AppModel.hpp"
#include "views/InspectorTexts.hpp"
#include "views/ThroughputChart.hpp"
#include "views/ViewLabels.hpp"

namespace zelto {

using namespace ViewLabels;

namespace {

QLabel* sectionTitle(const QString& title, QWidget* parent) {
  auto* l = plainLabel(title, parent);
  QFont f = Theme::font(FontRole::caption);
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  tint(l, ColorRole::secondary);
  return l;
}

// A section of the inspector on `w`: its title, then what the caller adds.
QVBoxLayout* sectionColumn(QWidget* w, const QString& title, int spacing) {
  auto* v = columnLayout(w, 0, spacing);
  v->addWidget(sectionTitle(title, w));
  return v;
}

// "Done" in green once complete, else in the accent colour at 0.45.
std::pair<ColorRole, qreal> doneColour(const DownloadItem& item) {
  if (item.status() == DownloadStatus::completed) return {ColorRole::green, 1};
  return {ColorRole::accent, 0.45};
}

// The symbol of a button that changes it; drawn in the secondary colour of the palette now.
void setButtonSymbol(QToolButton* b, const QString& symbol) {
  b->setProperty(Icons::symbolProperty, symbol);
  b->setIcon(Icons::icon(symbol, Theme::color(ColorRole::secondary)));
}

QToolButton* iconButton(const QString& symbol, const QString& title, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  // The symbol lives in a property and not in the callback, so a palette change redraws the symbol
  // the button has now. The toggle button needs this, as it switches between "pause" and "play".
  b->setProperty(Icons::symbolProperty, symbol);
  followPalette(b, [b] { setButtonSymbol(b, b->property(Icons::symbolProperty).toString()); });
  b->setIconSize(QSize(16, 16));
  b->setToolTip(title);
  b->setAccessibleName(title);
  return b;
}

// Shows the finished file's location once there is one, and the target directory until then. A URL
// that is no file path is shown as its full text.
QString destinationPath(const DownloadItem& item) {
  const Url& u = item.destination() ? *item.destination() : item.directory();
  if (auto p = u.filePath()) return QString::fromStdString(p->string());
  return q(u.text());
}

// One segment: number, range and percent above a thin bar, its state and its source.
class SegmentRowWidget : public QWidget {
 public:
  explicit SegmentRowWidget(QWidget* parent) : QWidget(parent) {
    QFont f = Theme::fontOfSize(10);
    setFont(f);
    auto* v = columnLayout(this, 0, 5);
    auto* top = new QHBoxLayout;
    number = plainLabel({}, this);
    number->setFixedWidth(18);
    tint(number, ColorRole::secondary);
    range = plainLabel({}, this);
    percent = plainLabel({}, this);
    top->addWidget(number);
    top->addWidget(range);
    top->addStretch(1);
    top->addWidget(percent);
    v->addLayout(top);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    bar = new QProgressBar(this);
    // The bar counts in thousandths, so a fraction of 0.424 sets it to 424 and it moves in finer
    // steps than the whole percent beside it.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    state = plainLabel({}, this);
    source = plainLabel({}, this);
    tint(source, ColorRole::secondary);
    bottom->addWidget(bar, 1);
    bottom->addWidget(state);
    bottom->addWidget(source);
    v->addLayout(bottom);
    followPalette(bar, [this] { applyBarColour(); });
  }
  // Takes the colour from the role that show() stored on the bar, so a palette change can repeat
  // it without the row's data. Before the first show() there is no role and the bar keeps its
  // palette.
  void applyBarColour() {
    const QVariant role = bar->property(barRoleProperty);
    if (!role.isValid()) return;
    QPalette p = bar->palette();
    p.setColor(QPalette::Highlight, Theme::color(static_cast<ColorRole>(role.toInt())));
    bar->setPalette(p);
  }
  static constexpr const char* barRoleProperty = "segmentColour";
  // Fills the row from one set of values and can be called again for another segment. It hides
  // QWidget::show(), so the row's visibility has to go through setVisible().
  void show(const InspectorTexts::SegmentRow& r) {
    number->setText(r.number);
    range->setText(r.range);
    percent->setText(r.percent);
    bar->setValue(static_cast<int>(std::lround(r.fraction * 1000)));
    state->setText(r.state);
    const ColorRole role = r.running ? ColorRole::accent : ColorRole::secondary;
    tint(state, role);
    bar->setProperty(barRoleProperty, static_cast<int>(role));
    applyBarColour();
    source->setText(r.source);
    // Without mirrors the source text is empty; hiding the label also takes its spacing out of the
    // layout.
    source->setVisible(!r.source.isEmpty());
    setAccessibleName(r.accessible);
  }
  QLabel* number;
  QLabel* range;
  QLabel* percent;
  QProgressBar* bar;
  QLabel* state;
  QLabel* source;
};

// The failure box: the error text after an "exclamationmark.circle", both in red, in the
// caption font, padded by 10 on a red fill at 0.06 with corners of 6. Painted, not styled: a
// style sheet here would take the red and the font from its children.
class FailureBox : public QWidget {
 public:
  explicit FailureBox(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("failureBox"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    icon = new QLabel(this);
    icon->setProperty(Icons::symbolProperty, QStringLiteral("exclamationmark.circle"));
    row->addWidget(icon, 0, Qt::AlignTop);
    text = new WrapText(this);
    row->addWidget(text, 1);
    // The icon is as high as a line of the text beside it. The callback reads the font of `text`,
    // which is why that widget is created before the callback is registered.
    followPalette(icon, [this] {
      const int size = QFontMetrics(text->font()).height();
      icon->setPixmap(Icons::pixmap(QStringLiteral("exclamationmark.circle"), size,
                                    Theme::color(ColorRole::red), icon->devicePixelRatioF()));
    });
    tintText(text, ColorRole::red);
  }
  QLabel* icon;
  WrapText* text;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The colour comes from this widget's own palette at paint time, so a changed palette needs no
    // callback here, only a repaint.
    QColor fill = Theme::color(ColorRole::red, palette());
    fill.setAlphaF(0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
};

// The bar of actions: the bar material with a divider along its top, painted from the palette.
class ActionBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ColorRole::barMaterial, palette()));
    p.fillRect(QRectF(0, 0, width(), 1), Theme::color(ColorRole::divider, palette()));
  }
};

}  // namespace

// --- StatGrid -----------------------------------------------------------------------------------

StatGrid::StatGrid(QWidget* parent) : QWidget(parent), grid_(new QGridLayout(this)) {
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(12);
  grid_->setVerticalSpacing(7);
  // The value column takes the spare width, which puts the right-aligned values at the grid's far
  // edge.
  grid_->setColumnStretch(1, 1);
  setFont(Theme::font(FontRole::caption));
}

// Keeps the labels as long as the captions are the same in number, text and order, and then
// touches only the values that differ. Any other caption rebuilds the grid. The secondary flags
// are read on a rebuild alone, so they must follow from the captions; a row beyond the end of
// `secondary` is drawn in the primary colour.
void StatGrid::setRows(const std::vector<std::pair<QString, QString>>& rows,
                       const std::vector<bool>& secondary) {
  bool same = rows.size() == labels_.size();
  // The size test comes first, and `same` in the loop condition stops at the first difference, so
  // labels_ is not read past its end.
  for (size_t i = 0; same && i < rows.size(); ++i) same = labels_[i]->text() == rows[i].first;
  if (!same) {
    // Deleting a widget also takes it out of the grid layout, which leaves the cells free for the
    // new labels.
    for (auto* l : labels_) delete l;
    for (auto* v : values_) delete v;
    labels_.clear();
    values_.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      auto* l = plainLabel(rows[i].first, this);
      auto* v = plainLabel({}, this, true);
      v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      tint(l, ColorRole::secondary);
      bool dim = i < secondary.size() && secondary[i];
      tint(v, dim ? ColorRole::secondary : ColorRole::primary);
      grid_->addWidget(l, static_cast<int>(i), 0);
      grid_->addWidget(v, static_cast<int>(i), 1);
      labels_.push_back(l);
      values_.push_back(v);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (values_[i]->text() != rows[i].second) values_[i]->setText(rows[i].second);
  }
}

namespace {

void showRows(StatGrid* grid, const std::vector<InspectorTexts::Row>& rows) {
  std::vector<std::pair<QString, QString>> texts;
  std::vector<bool> dim;
  for (const auto& r : rows) {
    texts.emplace_back(r.label, r.value);
    dim.push_back(r.secondary);
  }
  grid->setRows(texts, dim);
}

}  // namespace

// --- DownloadInspector --------------------------------------------------------------------------

DownloadInspector::DownloadInspector(AppModelQt& bridge, std::shared_ptr<DownloadItem> item,
                                     AnimationClock& clock, MotionPreference& motion,
                                     QWidget* parent)
    : QWidget(parent),
      bridge_(bridge),
      model_(bridge.model()),
      item_(std::move(item)),
      clock_(clock),
      motion_(motion),
      torrent_(item_->isTorrent()) {
  // build() has to come first: refresh() writes to the widgets it creates. torrent_ is read from
  // the item once, so the choice of sections holds for the life of this widget.
  build();
  refresh();
}

DownloadInspector::~DownloadInspector() = default;

// Looks the item up in the manager by id. item_ keeps the object alive even after it has left the
// list, so a handler that acts on the download asks here and does nothing on null.
std::shared_ptr<DownloadItem> DownloadInspector::listed() const {
  return model_.manager().item(item_->id());
}

// A torrent gets the swarm section and a note where other downloads get the progress bar and the
// connections. refresh() tests progress_, swarm_ and connections_ to know which of them exist.
void DownloadInspector::build() {
  auto* outer = columnLayout(this, 0, 0);
  scroll_ = new QScrollArea(this);
  // The column follows the width of the scroll area. With the horizontal bar switched off, long
  // texts have to wrap to stay readable, hence the WrapText lines.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* column = new QWidget(scroll_);
  auto* v = columnLayout(column, 18, 20);
  v->addWidget(buildHeader());
  if (torrent_) {
    v->addWidget(buildSwarm());
  } else {
    v->addWidget(buildProgress());
  }
  throughput_ = new ThroughputChart(model_, item_, column);
  v->addWidget(throughput_);
  v->addWidget(buildStatistics());
  v->addWidget(buildDetails());
  if (torrent_) {
    torrentNote_ = plainLabel(tr("Per-peer detail is not available yet."), column);
    torrentNote_->setFont(Theme::font(FontRole::caption));
    tint(torrentNote_, ColorRole::secondary);
    v->addWidget(torrentNote_);
  } else {
    v->addWidget(buildConnections());
  }
  v->addStretch(1);
  scroll_->setWidget(column);
  outer->addWidget(scroll_, 1);
  // The action bar is added to the outer layout, not to the scrolled column, so it stays in view
  // at the bottom.
  outer->addWidget(buildActions());
}

QWidget* DownloadInspector::buildHeader() {
  auto* w = new QWidget(this);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  symbol_ = new QLabel(w);
  symbol_->setFixedWidth(32);
  symbol_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  followPalette(symbol_, [this] { drawSymbol(); });
  h->addWidget(symbol_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(7);
  name_ = new WrapText(w);
  name_->setFont(Theme::font(FontRole::headline));
  texts->addWidget(name_);
  host_ = new WrapText(w);
  host_->setFont(Theme::font(FontRole::caption));
  tint(host_, ColorRole::secondary);
  texts->addWidget(host_);
  pill_ = new StatusPillWidget(item_->status(), true, w);
  texts->addWidget(pill_, 0, Qt::AlignLeft);
  h->addLayout(texts, 1);
  return w;
}

void DownloadInspector::drawSymbol() {
  const QString symbol = symbol_->property(Icons::symbolProperty).toString();
  // No symbol is set until the first refresh(), so a palette callback before then has nothing to
  // draw.
  if (symbol.isEmpty()) return;
  symbol_->setPixmap(
      Icons::pixmap(symbol, 28, Theme::color(ColorRole::secondary), devicePixelRatioF()));
}

QWidget* DownloadInspector::buildProgress() {
  progress_ = new QWidget(this);
  auto* v = sectionColumn(progress_, tr("Progress"), 8);
  bar28_ = new SegmentBarWidget(item_, true, clock_, motion_, progress_);
  v->addWidget(bar28_);
  auto* legends = new QWidget(progress_);
  legends->setFont(Theme::fontOfSize(10));
  tint(legends, ColorRole::secondary);
  auto* h = new QHBoxLayout(legends);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  const auto [doneRole, doneOpacity] = doneColour(*item_);
  // This swatch is kept in doneSwatch_ because its colour changes on completion and refresh() has
  // to update it; the other two entries have fixed colours.
  h->addWidget(legendEntry(tr("Done"), doneRole, doneOpacity, legends, &doneSwatch_));
  h->addWidget(legendEntry(tr("Active"), ColorRole::accent, 1, legends));
  h->addWidget(legendEntry(tr("Waiting"), ColorRole::secondary, 0.2, legends));
  h->addStretch(1);
  percent_ = plainLabel({}, legends);
  h->addWidget(percent_);
  v->addWidget(legends);
  return progress_;
}

QWidget* DownloadInspector::buildSwarm() {
  swarm_ = new QWidget(this);
  auto* v = sectionColumn(swarm_, tr("Swarm"), 10);
  swarmGrid_ = new StatGrid(swarm_);
  v->addWidget(swarmGrid_);
  limit_ = plainLabel({}, swarm_);
  limit_->setFont(Theme::font(FontRole::caption));
  tint(limit_, ColorRole::secondary);
  v->addWidget(limit_);
  return swarm_;
}

QWidget* DownloadInspector::buildStatistics() {
  auto* w = new QWidget(this);
  auto* v = sectionColumn(w, tr("Transfer"), 10);
  stats_ = new StatGrid(w);
  v->addWidget(stats_);
  return w;
}

QWidget* DownloadInspector::buildDetails() {
  auto* w = new QWidget(this);
  w->setFont(Theme::font(FontRole::caption));
  auto* v = sectionColumn(w, tr("Details"), 12);

  // Adds one row: caption and button on top, the wrapping value below. The two new widgets are
  // handed back through the reference parameters, which here are members that refresh() and the
  // click handlers use.
  auto detailRow = [&](const QString& caption, const QString& symbol, const QString& action,
                       WrapText*& value, QToolButton*& button) {
    auto* row = new QWidget(w);
    auto* rv = columnLayout(row, 0, 4);
    auto* top = new QHBoxLayout;
    auto* c = plainLabel(caption, row);
    tint(c, ColorRole::secondary);
    top->addWidget(c);
    top->addStretch(1);
    button = iconButton(symbol, action, row);
    top->addWidget(button);
    rv->addLayout(top);
    value = new WrapText(row);
    rv->addWidget(value);
    v->addWidget(row);
  };
  detailRow(tr("Source"), QStringLiteral("doc.on.doc"), tr("Copy source URL"), source_, copy_);
  // Copying needs only the URL held by item_, so it makes no lookup in the list.
  connect(copy_, &QToolButton::clicked, this, [this] { model_.copy({item_->url().text()}); });

  mirrorsBox_ = new QWidget(w);
  mirrorsLayout_ = columnLayout(mirrorsBox_, 0, 5);
  auto* mirrorsTitle = plainLabel(tr("Mirrors"), mirrorsBox_);
  tint(mirrorsTitle, ColorRole::secondary);
  // The title must stay the first entry of this layout: mirrorLines() starts counting after it.
  mirrorsLayout_->addWidget(mirrorsTitle);
  v->addWidget(mirrorsBox_);

  detailRow(tr("Destination"), QStringLiteral("folder"), tr("Reveal destination in File Manager"),
            destination_, revealDestination_);
  connect(revealDestination_, &QToolButton::clicked, this, [this] {
    if (auto item = listed()) model_.reveal({item});
  });

  checksumBox_ = new QWidget(w);
  auto* cv = columnLayout(checksumBox_, 0, 4);
  auto* ct = plainLabel(tr("Expected SHA-256"), checksumBox_);
  tint(ct, ColorRole::secondary);
  cv->addWidget(ct);
  checksum_ = new WrapText(checksumBox_);
  checksum_->setFont(Theme::monospaced(Theme::font(FontRole::caption2).pixelSize()));
  cv->addWidget(checksum_);
  v->addWidget(checksumBox_);

  auto* failure = new FailureBox(w);
  // FailureBox is local to this source file, so the members hold the box and its text separately
  // and refresh() can reach both without knowing the class.
  failure_ = failure;
  failureText_ = failure->text;
  v->addWidget(failure_);
  return w;
}

QWidget* DownloadInspector::buildConnections() {
  connections_ = new QWidget(this);
  auto* v = sectionColumn(connections_, tr("Connections"), 10);
  stepper_ = new Stepper(1, 64, connections_);
  stepper_->setFont(Theme::font(FontRole::caption));
  stepper_->setCaption(
      [](int64_t n) { return tr("%n connections", nullptr, static_cast<int>(n)); });
  connect(stepper_, &Stepper::valueChanged, this, [this](qint64 n) {
    // A step taken after the download has left the list changes nothing. The clamp below repeats
    // the stepper's own range of 1 to 64.
    auto item = listed();
    if (!item) return;
    item->setConnections(std::clamp<int64_t>(n, 1, 64));
    // An empty move saves the list, so the count survives a restart.
    model_.manager().move({}, 0);
  });
  v->addWidget(stepper_);
  editNote_ = plainLabel(tr("Pause to edit. Changes apply on the next start."), connections_);
  editNote_->setFont(Theme::font(FontRole::caption2));
  tint(editNote_, ColorRole::secondary);
  v->addWidget(editNote_);
  segmentsEmpty_ = plainLabel({}, connections_);
  segmentsEmpty_->setFont(Theme::font(FontRole::caption));
  tint(segmentsEmpty_, ColorRole::secondary);
  v->addWidget(segmentsEmpty_);
  // Starts empty; refreshSegments() adds row widgets to it as segments appear.
  segmentsLayout_ = new QVBoxLayout;
  segmentsLayout_->setSpacing(10);
  v->addLayout(segmentsLayout_);
  return connections_;
}

QWidget* DownloadInspector::buildActions() {
  bar_ = new ActionBar(this);
  bar_->setObjectName(QStringLiteral("inspectorActions"));
  auto* h = new QHBoxLayout(bar_);
  h->setContentsMargins(14, 14, 14, 14);
  h->setSpacing(12);
  // The symbol and title here are starting values: refresh() switches this button between pause
  // and resume, while the others keep theirs.
  toggle_ = iconButton(QStringLiteral("pause"), tr("Pause"), bar_);
  retry_ = iconButton(QStringLiteral("arrow.clockwise"), tr("Retry"), bar_);
  reveal_ = iconButton(QStringLiteral("folder"), tr("Reveal in File Manager"), bar_);
  open_ = iconButton(QStringLiteral("arrow.up.forward.square"), tr("Open"), bar_);
  remove_ = iconButton(QStringLiteral("trash"), tr("Remove"), bar_);
  auto* line = new QWidget(bar_);
  line->setFixedSize(1, 14);
  // The divider is a plain 1 by 14 widget filled with its Window colour, so the callback below
  // recolours it by changing that palette entry.
  line->setAutoFillBackground(true);
  followPalette(line, [line] {
    QPalette lp = line->palette();
    lp.setColor(QPalette::Window, Theme::color(ColorRole::divider));
    line->setPalette(lp);
  });
  h->addWidget(toggle_);
  h->addWidget(retry_);
  h->addWidget(line);
  h->addWidget(reveal_);
  h->addWidget(open_);
  h->addStretch(1);
  h->addWidget(remove_);
  connect(toggle_, &QToolButton::clicked, this, [this] {
    if (auto item = listed()) model_.toggle({item});
  });
  connect(retry_, &QToolButton::clicked, this, [this] {
    // Retry is a resume of the failed download; refresh() enables the button in that state alone.
    if (auto item = listed()) model_.resume({item});
  });
  connect(reveal_, &QToolButton::clicked, this, [this] {
    if (auto item = listed()) model_.reveal({item});
  });
  connect(open_, &QToolButton::clicked, this, [this] {
    if (auto item = listed()) model_.open(*item);
  });
  connect(remove_, &QToolButton::clicked, this,
          [this] { model_.requestRemoval({item_->id()}, false); });
  return bar_;
}

std::vector<WrapText*> DownloadInspector::mirrorLines() const {
  std::vector<WrapText*> out;
  // Index 0 is the "Mirrors" title. Lines that are hidden for now are returned too, so refresh()
  // can use them again before it creates more.
  for (int i = 1; i < mirrorsLayout_->count(); ++i) {
    if (auto* l = qobject_cast<WrapText*>(mirrorsLayout_->itemAt(i)->widget())) out.push_back(l);
  }
  return out;
}

std::vector<QWidget*> DownloadInspector::segmentRowWidgets() const {
  std::vector<QWidget*> out;
  for (auto* w : segmentRows_) {
    // isHidden() tells whether the row itself was hidden, so the rows in use are found even while
    // the inspector as a whole is not on screen.
    if (!w->isHidden()) out.push_back(w);
  }
  return out;
}

void DownloadInspector::refreshSegments() {
  const DownloadItem& item = *item_;
  auto rows =
      InspectorTexts::segmentRows(item.segments(), item.isActive(), !item.mirrors().empty());
  segmentsEmpty_->setVisible(rows.empty());
  // The text is set on each call, but it shows only without segments, either because the transfer
  // is complete or because it has not produced any yet.
  segmentsEmpty_->setText(item.status() == DownloadStatus::completed
                              ? tr("All segments complete.")
                              : tr("Segments appear when the transfer starts."));
  // A pool of rows: a report of 16 segments four times a second builds nothing new.
  while (segmentRows_.size() < rows.size()) {
    auto* w = new SegmentRowWidget(connections_);
    segmentsLayout_->addWidget(w);
    segmentRows_.push_back(w);
  }
  for (size_t i = 0; i < segmentRows_.size(); ++i) {
    // The cast holds because rows enter segmentRows_ in the loop above and nowhere else here, as
    // this one type.
    auto* w = static_cast<SegmentRowWidget*>(segmentRows_[i]);
    if (i < rows.size()) {
      w->show(rows[i]);
      w->setVisible(true);
    } else {
      // The pool does not shrink: going from 16 segments to 4 hides 12 rows, which wait for a
      // later report.
      w->setVisible(false);
    }
  }
}

// Writes the item's present state into the widgets and can be called at any time after build(). It
// reads item_ and not listed(), so it also works for an item that has just left the list. Widgets
// are reused throughout; new ones are made only when mirrors or segments outnumber the lines at
// hand.
void DownloadInspector::refresh() {
  const DownloadItem& item = *item_;
  QString symbol = InspectorTexts::headerSymbol(item);
  // The pixmap is drawn again only when the symbol changes, since refresh() may run several times
  // a second.
  if (symbol_->property(Icons::symbolProperty).toString() != symbol) {
    symbol_->setProperty(Icons::symbolProperty, symbol);
    drawSymbol();
  }
  name_->setText(q(item.filename()));
  host_->setText(InspectorTexts::sourceHost(item.url()));
  pill_->setStatus(item.status());

  if (progress_) {
    bar28_->refresh();
    const auto [doneRole, doneOpacity] = doneColour(item);
    doneSwatch_->setColour(doneRole, doneOpacity);
    percent_->setText(InspectorTexts::percentOneDigit(item.fraction()));
  }
  if (swarm_) {
    showRows(swarmGrid_, InspectorTexts::swarm(item));
    limit_->setText(InspectorTexts::uploadLimitText(model_.torrentUploadLimit(item)));
  }
  throughput_->refresh();
  showRows(stats_, InspectorTexts::statistics(item, model_.history().average(item)));

  source_->setText(q(item.url().text()));
  const auto& mirrors = item.mirrors();
  mirrorsBox_->setVisible(!mirrors.empty());
  auto lines = mirrorLines();
  // Lines are added up to the number of mirrors and spare ones are hidden below: with three lines
  // and two mirrors, the third disappears but stays for later.
  for (size_t i = lines.size(); i < mirrors.size(); ++i) {
    auto* l = new WrapText(mirrorsBox_);
    mirrorsLayout_->addWidget(l);
    lines.push_back(l);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i]->setVisible(i < mirrors.size());
    if (i < mirrors.size()) {
      // The URL goes in last: a later arg() would take an escape in it, such as %20, for a place
      // to fill.
      lines[i]->setText(tr("%1. %2").arg(i + 1).arg(q(mirrors[i].text())));
    }
  }
  destination_->setText(destinationPath(item));
  checksumBox_->setVisible(item.expectedSHA256().has_value());
  checksum_->setText(q(item.expectedSHA256().value_or("")));
  // The box needs both the failed status and a message, so an error text left over in another
  // state stays hidden.
  bool failed = item.status() == DownloadStatus::failed && item.errorMessage().has_value();
  failure_->setVisible(failed);
  failureText_->setText(q(item.errorMessage().value_or("")));

  if (connections_) {
    DownloadStatus s = item.status();
    // The count can be edited while the download is queued, paused or failed, but not while it
    // runs or once it is complete. An item being deleted locks the stepper as well.
    bool editable =
        s == DownloadStatus::queued || s == DownloadStatus::paused || s == DownloadStatus::failed;
    stepper_->setValue(item.connections());
    stepper_->setEnabled(editable && !model_.deleting().count(item.id()));
    editNote_->setVisible(item.isActive());
    refreshSegments();
  }

  auto a = InspectorTexts::actions(item, model_);
  // Comparing the symbol first avoids drawing the same icon on each refresh. The symbol property
  // is the record of what the button shows.
  if (toggle_->property(Icons::symbolProperty).toString() != a.toggleSymbol) {
    setButtonSymbol(toggle_, a.toggleSymbol);
  }
  toggle_->setToolTip(a.toggleTitle);
  toggle_->setAccessibleName(a.toggleTitle);
  toggle_->setEnabled(a.toggleEnabled);
  retry_->setEnabled(a.retryEnabled);
  open_->setEnabled(a.openEnabled);
  // Disabling the bar disables the buttons in it, including reveal and remove, which have no flag
  // of their own. When it is enabled again, each button returns to its own state as set above.
  bar_->setEnabled(a.barEnabled);
}

// --- InspectorView ------------------------------------------------------------------------------

InspectorView::InspectorView(AppModelQt& bridge, RefreshPulse& pulse, AnimationClock& clock,
                             MotionPreference& motion, QWidget* parent)
    : QStackedWidget(parent), bridge_(bridge), clock_(clock), motion_(motion) {
  setMinimumWidth(280);
  setMaximumWidth(440);
  placeholder_ = new EmptyState(this);
  addWidget(placeholder_);
  connect(&bridge_, &AppModelQt::selectionChanged, this, &InspectorView::choose);
  // A change of the list can remove or add selected items without a change of the selection
  // itself, so the choice is made again.
  connect(&bridge_, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    if (c.listChanged) choose();
  });
  connect(&pulse, &RefreshPulse::refresh, this, &InspectorView::onPulse);
  // These signals can share one loop because their member pointers have the same type, which the
  // braced list requires. Each may alter what the inspector shows without the item itself having
  // changed.
  for (auto signal : {&AppModelQt::deletingChanged, &AppModelQt::isTerminatingChanged,
                      &AppModelQt::torrentUploadLimitsChanged, &AppModelQt::historySampled}) {
    connect(&bridge_, signal, this, [this] {
      if (inspector_) inspector_->refresh();
    });
  }
  connect(&bridge_, &AppModelQt::settingChanged, this, [this] {
    if (inspector_) inspector_->refresh();
  });
  // Shows the selection that exists already; the connections above report later changes only.
  choose();
}

void InspectorView::choose() {
  constexpr int descriptionWidth = 240;
  auto items = bridge_.model().selectedItems();
  if (items.size() == 1) {
    // The same download keeps its widget, and with it the scroll position. The comparison is by
    // id, so the selection signal and a list change arriving together build the inspector once.
    if (inspector_ && inspector_->item()->id() == items[0]->id()) return;
    // Deleting the old inspector also takes it out of the stack. The other handlers test
    // inspector_ before they use it and rely on it reading null after such a delete.
    delete inspector_.data();
    inspector_ = new DownloadInspector(bridge_, items[0], clock_, motion_, this);
    addWidget(inspector_);
    setCurrentWidget(inspector_);
    return;
  }
  delete inspector_.data();
  placeholder_->setContent(QStringLiteral("sidebar.right"),
                           items.empty() ? tr("No Selection") : tr("Multiple Downloads"),
                           tr("Select one download to inspect its progress and connections."),
                           descriptionWidth);
  // The narrow pane: the wrapped description gets the height of its lines at that width.
  QLabel* d = placeholder_->descriptionLabel();
  d->setFixedWidth(descriptionWidth);
  d->setMinimumHeight(d->heightForWidth(descriptionWidth));
  setCurrentWidget(placeholder_);
}

void InspectorView::onPulse(const ChangeSet& changes) {
  if (!inspector_) return;
  // A pulse that concerns other downloads alone is ignored; any change flagged for the model as a
  // whole refreshes too, as limits or deletions may show here.
  if (changes.items.count(inspector_->item()->id()) || changes.model != 0) inspector_->refresh();
}

}  // namespace zelto
