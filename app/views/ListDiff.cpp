/*
 * Compares two id lists through hash sets and describes the change as removals in old row numbers,
 * a possible reorder of the survivors, and insertions in new row numbers. The steps fit together
 * only in that order.
 */
#include "views/ListDiff.hpp"

#include <unordered_set>

namespace zelto {

namespace {

// Runs of consecutive indices where `hit` holds.
template <class Pred>
std::vector<std::pair<int, int>> runs(int n, Pred hit) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < n; ++i) {
    if (!hit(i)) continue;
    int j = i;
    while (j + 1 < n && hit(j + 1)) ++j;
    out.emplace_back(i, j);
    // The loop's ++i then skips j + 1, already known to miss or to lie past the end.
    i = j;
  }
  return out;
}

}  // namespace

// From A B C D to D A X: removed is [1, 2], the survivors A D become D A, so reordered is true,
// and inserted is [2, 2].
ListDiff listDiff(const std::vector<Uuid>& before, const std::vector<Uuid>& after) {
  ListDiff d;
  const std::unordered_set<Uuid> inAfter(after.begin(), after.end());
  const std::unordered_set<Uuid> inBefore(before.begin(), before.end());
  d.removed =
      runs(static_cast<int>(before.size()), [&](int i) { return !inAfter.count(before[i]); });
  std::reverse(d.removed.begin(), d.removed.end());

  std::vector<Uuid> survivorsBefore, survivorsAfter;
  for (const Uuid& id : before) {
    if (inAfter.count(id)) survivorsBefore.push_back(id);
  }
  for (const Uuid& id : after) {
    if (inBefore.count(id)) survivorsAfter.push_back(id);
  }
  d.reordered = survivorsBefore != survivorsAfter;
  d.inserted =
      runs(static_cast<int>(after.size()), [&](int i) { return !inBefore.count(after[i]); });
  return d;
}

}  // namespace zelto
