/*
 * Puts the shared command actions and a total-speed label into a toolbar it is given, and keeps
 * icons and speed up to date. Icons follow the palette; the speed follows the refresh pulse and
 * the bridge's flushed() signal, both ending in updateSpeed().
 */
#include "views/MainToolbar.hpp"

#include <QAction>
#include <QLabel>
#include <QToolBar>

#include "base/ByteFormat.hpp"
#include "bridge/AppModelQt.hpp"
#include "bridge/DownloadCommands.hpp"
#include "bridge/RefreshPulse.hpp"
#include "components/Icons.hpp"
#include "components/PaletteFollow.hpp"
#include "components/Theme.hpp"
#include "services/AppModel.hpp"

namespace zelto {

MainToolbar::MainToolbar(AppModelQt& bridge, RefreshPulse& pulse, DownloadCommands& commands,
                         QToolBar* bar, QAction* before)
    : QObject(bar), bridge_(bridge) {
  // Each entry goes in before the same action, so the order of the calls is the order on the bar,
  // and the speed label lands between two of them.
  auto place = [&](Command command, const char* symbol) {
    QAction* a = commands.action(command);
    a->setProperty(Icons::symbolProperty, QString::fromLatin1(symbol));
    // The menus show their entries without icons.
    a->setIconVisibleInMenu(false);
    bar->insertAction(before, a);
    return a;
  };
  addLinks_ = place(Command::addLinks, "plus");
  openTorrent_ = place(Command::openTorrentFile, "doc.badge.arrow.up");
  resumeAll_ = place(Command::resumeAll, "play");
  pauseAll_ = place(Command::pauseAll, "pause");
  clearCompleted_ = place(Command::clearCompleted, "checkmark.circle");

  speed_ = new QLabel(bar);
  speed_->setObjectName(QStringLiteral("totalSpeed"));
  speed_->setTextFormat(Qt::PlainText);
  speed_->setFont(Theme::font(FontRole::caption));
  speed_->setMinimumWidth(speedMinimumWidth);
  speed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  speed_->setContentsMargins(6, 0, 6, 0);
  tintText(speed_, ColorRole::secondary);
  bar->insertWidget(before, speed_);

  inspector_ = place(Command::toggleInspector, "sidebar.right");
  // The symbols in the palette's text colour, drawn again when it changes.
  followPalette(bar, [this] {
    // The loop reads all six action members, so this is registered only after the last place()
    // call has set them.
    const QColor ink = Theme::color(ColorRole::primary);
    for (QAction* a : {addLinks_, openTorrent_, resumeAll_, pauseAll_, clearCompleted_, inspector_})
      a->setIcon(Icons::icon(a->property(Icons::symbolProperty).toString(), ink));
  });

  connect(&pulse, &RefreshPulse::refresh, this, [this](const ChangeSet& c) {
    if (c.totalsChanged || c.listChanged) updateSpeed();
  });
  // A list change is also taken from here, so the speed need not wait for the pulse when downloads
  // come or go.
  connect(&bridge_, &AppModelQt::flushed, this, [this](const ChangeSet& c) {
    if (c.listChanged) updateSpeed();
  });
  updateSpeed();
}

void MainToolbar::updateSpeed() {
  const QString text =
      QString::fromStdString(ByteFormat::rate(bridge_.model().manager().totalBytesPerSecond()));
  // Many refreshes give the same rounded text; leaving early spares the label and its accessible
  // name a needless update.
  if (text == speed_->text()) return;
  speed_->setText(text);
  speed_->setAccessibleName(tr("Total speed, %1").arg(text));
}

}  // namespace zelto
