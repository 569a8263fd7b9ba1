// The steps that turn one id list into another without a reset, so that selection, current
// index and scroll survive every change of the download list.
#pragma once

#include <utility>
#include <vector>

#include "base/Uuid.hpp"

namespace zelto {

struct ListDiff {
  // Runs [first, last] of old rows to remove, from the end, so each keeps its indices.
  std::vector<std::pair<int, int>> removed;
  // Whether the surviving rows change their order (one layout change).
  bool reordered = false;
  // Runs [first, last] of new rows to insert, ascending.
  std::vector<std::pair<int, int>> inserted;

  bool empty() const { return removed.empty() && !reordered && inserted.empty(); }
};

ListDiff listDiff(const std::vector<Uuid>& before, const std::vector<Uuid>& after);

}  // namespace zelto
