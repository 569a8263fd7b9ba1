// The table's menu for a set of download ids: state changes, file actions, removal, from the
// commands' shared actions. Every entry finds its downloads again when chosen, so a download
// removed while the menu is open is never touched.
#pragma once

#include <set>

#include "base/Uuid.hpp"

class QMenu;
class QWidget;

namespace zelto {

class DownloadCommands;

// Null when no listed download has one of the ids (no menu is shown).
QMenu* buildDownloadContextMenu(DownloadCommands& commands, const std::set<Uuid>& ids,
                                QWidget* parent);

}  // namespace zelto
