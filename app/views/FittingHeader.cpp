/*
 * Shares the header's width out among its columns and remembers the widths the user gives them.
 * fitColumns() does the arithmetic; fit() applies its result section by section and runs again on
 * a resize, a new layout, a new section count or a user's drag. Two flags tell the sources of a
 * sectionResized signal apart: fitting_ marks the header's own resizes, userGesture_ those made
 * while it handles the mouse.
 */
#include "views/FittingHeader.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace zelto {

// With ideals of 200 and 100, minimums of 100 and 60 and shrink order 0, 1, a width of 250 leaves
// an excess of 50, which column 0 gives up: 150 and 100. A width of 150 takes both to their
// minimums, and their sum of 160 stays 10 too wide.
std::vector<int> fitColumns(const ColumnLayout& layout,
                            const std::vector<std::optional<int>>& userWidths, int available) {
  const size_t n = layout.widths.size();
  auto userWidth = [&](size_t c) -> std::optional<int> {
    if (c >= userWidths.size() || !userWidths[c]) return std::nullopt;
    return std::max(*userWidths[c], layout.widths[c].minimum);
  };
  std::vector<int> widths(n);
  for (size_t c = 0; c < n; ++c) widths[c] = userWidth(c).value_or(layout.widths[c].ideal);
  int excess = std::accumulate(widths.begin(), widths.end(), 0) - available;
  for (int c : layout.shrinkOrder) {
    if (excess <= 0) break;
    const auto i = static_cast<size_t>(c);
    if (i >= n || userWidth(i)) continue;
    const int give = std::min(excess, widths[i] - layout.widths[i].minimum);
    if (give <= 0) continue;
    widths[i] -= give;
    excess -= give;
  }
  // A negative stretch column becomes a huge size_t, so the range test below turns stretching off.
  const auto stretch = static_cast<size_t>(layout.stretch);
  if (excess < 0 && stretch < n && !userWidth(stretch)) widths[stretch] -= excess;
  return widths;
}

FittingHeader::FittingHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  connect(this, &QHeaderView::sectionResized, this,
          [this](int column, int, int size) { sectionSized(column, size); });
  // fit() does nothing while there are no sections, so a layout set before the columns exist takes
  // effect here.
  connect(this, &QHeaderView::sectionCountChanged, this, &FittingHeader::fit);
}

void FittingHeader::setColumnLayout(ColumnLayout layout) {
  layout_ = std::move(layout);
  user_.assign(layout_.widths.size(), std::nullopt);
  fit();
}

void FittingHeader::setColumnWidths(int column, ColumnWidth widths) {
  const auto c = static_cast<size_t>(column);
  if (c >= layout_.widths.size() || layout_.widths[c] == widths) return;
  layout_.widths[c] = widths;
  fit();
}

bool FittingHeader::isUserSized(int column) const {
  const auto c = static_cast<size_t>(column);
  return c < user_.size() && user_[c].has_value();
}

void FittingHeader::fit() {
  if (layout_.widths.empty() || count() == 0) return;
  const std::vector<int> widths = fitColumns(layout_, user_, width());
  const bool was = std::exchange(fitting_, true);
  for (int c = 0; c < std::min(count(), static_cast<int>(widths.size())); ++c) {
    if (sectionSize(c) != widths[static_cast<size_t>(c)]) {
      resizeSection(c, widths[static_cast<size_t>(c)]);
    }
  }
  fitting_ = was;
}

void FittingHeader::resizeEvent(QResizeEvent* e) {
  QHeaderView::resizeEvent(e);
  fit();
}

void FittingHeader::mouseMoveEvent(QMouseEvent* e) {
  const bool was = std::exchange(userGesture_, true);
  QHeaderView::mouseMoveEvent(e);
  userGesture_ = was;
}

void FittingHeader::mouseDoubleClickEvent(QMouseEvent* e) {
  const bool was = std::exchange(userGesture_, true);
  QHeaderView::mouseDoubleClickEvent(e);
  userGesture_ = was;
}

void FittingHeader::sectionSized(int column, int size) {
  const auto c = static_cast<size_t>(column);
  // fit() resizes sections during a drag too; without the fitting_ test those columns would be
  // stored as user sized.
  if (fitting_ || !userGesture_ || c >= layout_.widths.size()) return;
  // The user's drag: the column keeps that width, never below its minimum, and the others
  // make room for it as far as theirs allow.
  user_[c] = std::max(size, layout_.widths[c].minimum);
  fit();
}

}  // namespace zelto
