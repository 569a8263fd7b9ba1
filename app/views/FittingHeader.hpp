// A horizontal header that lays its columns out to fit the width it is given: each starts at
// its ideal width; when they do not fit, the columns give way toward their minimums in a set
// order; when there is room to spare, one column takes it; only below the sum of the minimums
// does the view scroll sideways. A column the user sized keeps the width the user gave it.
#pragma once

#include <QHeaderView>

#include <optional>
#include <vector>

namespace zelto {

struct ColumnWidth {
  int minimum = 0;
  int ideal = 0;
  bool operator==(const ColumnWidth&) const = default;
};

struct ColumnLayout {
  std::vector<ColumnWidth> widths;  // by column
  std::vector<int> shrinkOrder;     // the columns that give way, first to last
  int stretch = 0;                  // the column that takes spare width
};

// The widths of the columns in `available` pixels. A column with a user width keeps it (never
// below its minimum) and neither gives way nor stretches.
std::vector<int> fitColumns(const ColumnLayout& layout,
                            const std::vector<std::optional<int>>& userWidths, int available);

class FittingHeader : public QHeaderView {
  Q_OBJECT
 public:
  explicit FittingHeader(QWidget* parent = nullptr);

  void setColumnLayout(ColumnLayout layout);
  // One column's widths, for widths that follow the font.
  void setColumnWidths(int column, ColumnWidth widths);
  const ColumnLayout& columnLayout() const { return layout_; }
  bool isUserSized(int column) const;
  // Lays the columns out for the current width.
  void fit();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  void sectionSized(int column, int size);

  ColumnLayout layout_;
  std::vector<std::optional<int>> user_;
  bool fitting_ = false;
  // Set while the header handles the mouse: only a drag or a double click is the user's size.
  bool userGesture_ = false;
};

}  // namespace zelto
