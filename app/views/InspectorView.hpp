// The inspector pane: the one selected download in detail, or a placeholder for none or
// several. The inspector is kept, with its scroll position, while the same single download
// stays selected; another one gets a new inspector.
#pragma once

#include <QPointer>
#include <QStackedWidget>
#include <memory>
#include <vector>

#include "base/Uuid.hpp"

// The accessors below only hand out pointers, so forward declarations are enough here. Code that
// calls a method on a returned widget has to include that widget's own header.
class QGridLayout;
class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace zelto {

class AnimationClock;
class AppModel;
class AppModelQt;
class DownloadItem;
class EmptyState;
class MotionPreference;
class RefreshPulse;
class SegmentBarWidget;
class Stepper;
class StatusPillWidget;
class Swatch;
class ThroughputChart;
class WrapText;
struct ChangeSet;

// Label and value rows; values selectable, labels not.
class StatGrid : public QWidget {
  Q_OBJECT
 public:
  explicit StatGrid(QWidget* parent = nullptr);
  // Rows are made once per label list; later calls only change texts.
  void setRows(const std::vector<std::pair<QString, QString>>& rows,
               const std::vector<bool>& secondary = {});
  // Counts labels_ alone, so labels_ and values_ must stay equally long: a row's label and value
  // share one index.
  int rowCount() const { return static_cast<int>(labels_.size()); }
  // Neither this nor value() checks its index: row must lie between 0 and rowCount() - 1, and an
  // empty grid has no valid row.
  QLabel* label(int row) const { return labels_[row]; }
  QLabel* value(int row) const { return values_[row]; }

 private:
  QGridLayout* grid_;
  std::vector<QLabel*> labels_;
  std::vector<QLabel*> values_;
};

// Bound to the item given at construction: no public method replaces it.
class DownloadInspector : public QWidget {
  Q_OBJECT
 public:
  // The bridge, clock and motion preference are kept as references, so all three have to outlive
  // the inspector. The item is shared and stays alive at least as long as the inspector holds it.
  DownloadInspector(AppModelQt& bridge, std::shared_ptr<DownloadItem> item, AnimationClock& clock,
                    MotionPreference& motion, QWidget* parent = nullptr);
  ~DownloadInspector() override;

  // Returns a reference to the member, valid only while the inspector exists; copy the pointer to
  // keep the item longer. Holding the item does not mean that the manager still lists it, which is
  // the question listed() answers.
  const std::shared_ptr<DownloadItem>& item() const { return item_; }
  void refresh();

  QScrollArea* scrollArea() const { return scroll_; }
  WrapText* nameText() const { return name_; }
  WrapText* hostText() const { return host_; }
  QLabel* symbolLabel() const { return symbol_; }
  QLabel* percentLabel() const { return percent_; }
  Swatch* doneSwatch() const { return doneSwatch_; }
  QWidget* progressSection() const { return progress_; }
  QWidget* swarmSection() const { return swarm_; }
  QWidget* connectionsSection() const { return connections_; }
  QLabel* torrentNote() const { return torrentNote_; }
  ThroughputChart* throughput() const { return throughput_; }
  StatGrid* statistics() const { return stats_; }
  StatGrid* swarmGrid() const { return swarmGrid_; }
  QLabel* uploadLimitLabel() const { return limit_; }
  WrapText* sourceText() const { return source_; }
  WrapText* destinationText() const { return destination_; }
  QToolButton* copyButton() const { return copy_; }
  QToolButton* revealDestinationButton() const { return revealDestination_; }
  // Returned by value: the vector is a snapshot, and mirror lines added or dropped later do not
  // change it.
  std::vector<WrapText*> mirrorLines() const;
  WrapText* checksumText() const { return checksum_; }
  QWidget* failureBox() const { return failure_; }
  WrapText* failureText() const { return failureText_; }
  Stepper* connectionsStepper() const { return stepper_; }
  QLabel* editNote() const { return editNote_; }
  QLabel* segmentsEmptyText() const { return segmentsEmpty_; }
  std::vector<QWidget*> segmentRowWidgets() const;
  QWidget* actionBar() const { return bar_; }
  QToolButton* toggleButton() const { return toggle_; }
  QToolButton* retryButton() const { return retry_; }
  QToolButton* revealButton() const { return reveal_; }
  QToolButton* openButton() const { return open_; }
  QToolButton* removeButton() const { return remove_; }

 private:
  void build();
  QWidget* buildHeader();
  QWidget* buildProgress();
  QWidget* buildSwarm();
  QWidget* buildStatistics();
  QWidget* buildDetails();
  QWidget* buildConnections();
  QWidget* buildActions();
  void refreshSegments();
  void drawSymbol();
  // The item while the manager still lists it: a removed download is acted on no more.
  std::shared_ptr<DownloadItem> listed() const;

  // Members are initialised in the order declared here, so bridge_ can be used to set model_ but
  // not the other way round.
  AppModelQt& bridge_;
  AppModel& model_;
  std::shared_ptr<DownloadItem> item_;
  AnimationClock& clock_;
  MotionPreference& motion_;
  // Has no default value, unlike the pointers below, so the constructor must set it before
  // anything reads it.
  bool torrent_;

  // This and the widget pointers after it are null until the widget is made, and the accessors
  // pass them on unchecked.
  QScrollArea* scroll_ = nullptr;
  QLabel* symbol_ = nullptr;
  WrapText* name_ = nullptr;
  WrapText* host_ = nullptr;
  StatusPillWidget* pill_ = nullptr;
  QWidget* progress_ = nullptr;
  // Separate from bar_, which is the widget actionBar() returns.
  SegmentBarWidget* bar28_ = nullptr;
  Swatch* doneSwatch_ = nullptr;
  QLabel* percent_ = nullptr;
  QWidget* swarm_ = nullptr;
  StatGrid* swarmGrid_ = nullptr;
  QLabel* limit_ = nullptr;
  ThroughputChart* throughput_ = nullptr;
  StatGrid* stats_ = nullptr;
  WrapText* source_ = nullptr;
  QToolButton* copy_ = nullptr;
  QWidget* mirrorsBox_ = nullptr;
  QVBoxLayout* mirrorsLayout_ = nullptr;
  WrapText* destination_ = nullptr;
  QToolButton* revealDestination_ = nullptr;
  QWidget* checksumBox_ = nullptr;
  WrapText* checksum_ = nullptr;
  QWidget* failure_ = nullptr;
  WrapText* failureText_ = nullptr;
  QWidget* connections_ = nullptr;
  QLabel* torrentNote_ = nullptr;
  Stepper* stepper_ = nullptr;
  QLabel* editNote_ = nullptr;
  QLabel* segmentsEmpty_ = nullptr;
  QVBoxLayout* segmentsLayout_ = nullptr;
  std::vector<QWidget*> segmentRows_;  // reused across reports
  QWidget* bar_ = nullptr;
  QToolButton* toggle_ = nullptr;
  QToolButton* retry_ = nullptr;
  QToolButton* reveal_ = nullptr;
  QToolButton* open_ = nullptr;
  QToolButton* remove_ = nullptr;
};

class InspectorView : public QStackedWidget {
  Q_OBJECT
 public:
  // The pulse is taken here but not kept as a member. The other three references are, and must
  // outlive the view.
  InspectorView(AppModelQt& bridge, RefreshPulse& pulse, AnimationClock& clock,
                MotionPreference& motion, QWidget* parent = nullptr);

  EmptyState* placeholder() const { return placeholder_; }
  // Null while there is no inspector. Fetch it again after a change of selection, which can
  // replace it.
  DownloadInspector* inspector() const { return inspector_; }
  // Asks for a width of 300 whatever the pages want; only the height comes from them.
  // QStackedWidget's own hint covers its largest page, so a wide page would otherwise widen the
  // pane. It is a hint, and a layout may still give another width.
  QSize sizeHint() const override { return {300, QStackedWidget::sizeHint().height()}; }

 private:
  void choose();
  void onPulse(const ChangeSet& changes);

  AppModelQt& bridge_;
  AnimationClock& clock_;
  MotionPreference& motion_;
  EmptyState* placeholder_;
  // Turns null by itself when the inspector is destroyed, where a plain pointer would dangle.
  QPointer<DownloadInspector> inspector_;
};

}  // namespace zelto
