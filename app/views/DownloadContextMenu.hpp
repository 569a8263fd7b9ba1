// The table's menu for a set of download ids: state changes, file actions, removal. Every
// action finds its downloads again when chosen, so a download removed while the menu is open
// is never touched.
#pragma once

#include <set>

#include "base/Uuid.hpp"

class QMenu;
class QWidget;

namespace zelto {

class AppModel;

// Null when no listed download has one of the ids (no menu is shown).
QMenu* buildDownloadContextMenu(AppModel& model, const std::set<Uuid>& ids, QWidget* parent);

}  // namespace zelto
